#pragma once
/// Where certificates live on Linux, found the way the browsers find them: NSS module
/// lists (pkcs11.txt) of ~/.pki/nssdb and of each Firefox profile, Firefox's profiles.ini,
/// and makers' modules installed in the library folders but registered nowhere. The
/// result is a plain list of sources; the PKCS#11 store opens them and knows nothing of
/// browsers.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace certstore::pkcs11 {

// ---------------------------------------------------------------- file formats

/// One module of an NSS module list (`pkcs11.txt`).
struct NssModuleEntry {
  std::string name;     ///< `name=`, as written
  std::string library;  ///< `library=`, as written (absolute path, or a bare file name)
};

/// The modules an NSS module list registers, in file order. NSS's own internal module
/// (empty `library=`) and p11-kit's proxy (p11-kit's registry is read on its own) are
/// left out. Pure function over the file's text: never fails, never reads a file.
std::vector<NssModuleEntry> ParseNssModuleList(std::string_view text);

/// One profile of a Firefox `profiles.ini`.
struct FirefoxProfileEntry {
  std::string name;       ///< `Name=`
  std::string path;       ///< `Path=`, as written
  bool relative = true;   ///< `IsRelative=` (a `Path=` starting with "/" is absolute anyway)
};

/// The `[ProfileN]` sections of a Firefox `profiles.ini` that have a `Path=`, in file
/// order. Pure function over the file's text: never fails, never reads a file.
std::vector<FirefoxProfileEntry> ParseFirefoxProfiles(std::string_view text);

// ---------------------------------------------------------------- sources

/// What a source is.
enum class SourceKind {
  Database,  ///< an NSS database folder (cert9.db, key4.db): software certificates (A1)
  Module,    ///< a PKCS#11 module file: tokens and cards (A3)
};

/// One place certificates may come from, and where it was learnt of.
struct Source {
  SourceKind kind = SourceKind::Module;
  std::string path;     ///< database folder, or module file (absolute, or a bare name)
  std::string name;     ///< module name as registered; for a database, what it belongs to
  std::string foundIn;  ///< where it was learnt of, for a person ("~/.pki/nssdb/pkcs11.txt")
};

/// A well-known module file of a token maker.
struct VendorModule {
  const char* maker;  ///< who makes it, for the diagnostics
  const char* file;   ///< file name, looked up in the library folders
  const char* folder; ///< the maker's own folder, or nullptr
};

/// The built-in table of makers' modules (vendor_modules_linux.inc).
std::vector<VendorModule> VendorModuleTable();

/// The system library folders makers install their modules in.
std::vector<std::string> VendorLibraryFolders();

/// Every module of `table` present in `folders` (and its maker's folder, under `root`),
/// one stat per candidate. Only regular files owned by `owner` and not writable by group
/// or others are given; each file at most once.
std::vector<Source> FindVendorModules(const std::vector<VendorModule>& table, const std::vector<std::string>& folders,
                                      const std::string& root, uid_t owner);

/// Where to look; the product uses DefaultSourcePlaces().
struct SourcePlaces {
  std::string home;                        ///< the person's home folder; empty: none
  std::vector<VendorModule> vendorTable;   ///< makers' module files
  std::vector<std::string> vendorFolders;  ///< library folders searched for them
  std::string vendorRoot;                  ///< prefix of every maker's folder ("" on a real system)
  uid_t vendorOwner = 0;                   ///< who must own a maker's module file
};

/// The home folder of the user running this process, the built-in table and folders.
SourcePlaces DefaultSourcePlaces();

/// Every source found, in the order they are offered: the databases first
/// (~/.pki/nssdb, then each Firefox profile), then the modules the module lists name,
/// then the makers' modules found. p11-kit's registry is read by the store itself and is
/// not in the list. A module named in several places appears once per place.
std::vector<Source> FindSources(const SourcePlaces& places);

}  // namespace certstore::pkcs11
