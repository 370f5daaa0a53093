#pragma once
/// File paths as the store compares and shows them.
#include <string>

namespace certstore::pkcs11 {

/// The file a path leads to, so one file named by several paths counts once.
std::string realPath(const std::string& p);
/// `path` with the person's home folder written "~", for texts that leave the store.
std::string shownPath(const std::string& path);

}  // namespace certstore::pkcs11
