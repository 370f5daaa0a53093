#pragma once
/// The watch over the browser's end of the channel while a dialog of this process is open
/// (set by processo::vigiarCanal). Windows build only.
namespace kov::processo {

/// When a watch is set and the browser has gone, runs its action (which ends the host);
/// otherwise returns at once. Called by an open dialog a few times a second.
void conferirCanal();

}  // namespace kov::processo
