#pragma once
/// The two halves of the shipped host. The executable the browser starts answers what
/// needs no certificate work itself and loads the full host, a shared object installed
/// beside it, at the first request that does; this is the one function that object exports.
#include <cstddef>

/// Runs the full host with the process's arguments (the program name included). `pendente`
/// (`tamanho` bytes, may be empty) is the body of a request frame the executable already
/// read from standard input: it is served first, then the rest of standard input. Gives
/// the exit status.
extern "C" int kov_nucleo(int argc, char** argv, const unsigned char* pendente, std::size_t tamanho);

/// Name the executable looks the function up by.
inline constexpr const char* kNucleoSimbolo = "kov_nucleo";
