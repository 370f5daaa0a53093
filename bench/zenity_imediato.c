/* Stand-in for zenity in the whole-process benchmark: every dialog is answered at once
 * with its confirming button (exit status 0), like a person who clicks without reading. */
int main(void) { return 0; }
