#pragma once
/// Where certificates live on Linux, found the way the browsers find them: the databases
/// of the Chromium family (the shared one, the snap's and the flatpaks'), Firefox's
/// profiles.ini, the NSS module lists (pkcs11.txt) beside each database, and makers'
/// modules installed in the system folders but registered nowhere. The result is a plain
/// list of sources; the PKCS#11 store opens them and knows nothing of browsers.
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
  const char* folder; ///< the maker's own folder (the only place looked), or nullptr
};

/// The built-in table of makers' modules (vendor_modules_linux.inc).
std::vector<VendorModule> VendorModuleTable();

/// The system library folders makers install their modules in.
std::vector<std::string> VendorLibraryFolders();

/// Every module of `table` present: a row with a maker's folder is looked up there (under
/// `root`) only, the others in each of `folders`; one stat per candidate. Only regular files owned by `owner` and not writable by group
/// or others are given; each file at most once.
std::vector<Source> FindVendorModules(const std::vector<VendorModule>& table, const std::vector<std::string>& folders,
                                      const std::string& root, uid_t owner);

/// Something the search found and left out, and why.
struct SkippedSource {
  std::string path;     ///< the file or folder, as found
  std::string shown;    ///< the same for a person ("~/...")
  std::string reason;   ///< why it is not used, in Portuguese
  std::string foundIn;  ///< where it was learnt of, for a person
};

/// Where to look; the product uses DefaultSourcePlaces().
struct SourcePlaces {
  std::string home;                        ///< the person's home folder; empty: none
  std::string dataHome;                    ///< the person's data folder ($XDG_DATA_HOME); empty: none
  std::vector<VendorModule> vendorTable;   ///< makers' module files
  std::vector<std::string> vendorFolders;  ///< library folders searched for them
  std::string vendorRoot;                  ///< prefix of every maker's folder ("" on a real system)
  uid_t vendorOwner = 0;                   ///< who must own a maker's module file
};

/// The home and data folders of the user running this process (the data folder only when
/// XDG_DATA_HOME is an absolute path), the built-in table and folders.
SourcePlaces DefaultSourcePlaces();

/// What a search found: the sources to open and what was left out.
struct SourceSearch {
  std::vector<Source> sources;
  std::vector<SkippedSource> skipped;
};

/// Every source found, in the order they are offered: the databases first
/// (~/.pki/nssdb, ~/.local/share/pki/nssdb and the data folder's, the snap and flatpak
/// Chromium-family browsers', then each Firefox profile), then the modules the module lists
/// beside them name, then the makers' modules found. p11-kit's registry is read by the
/// store itself and is not in the list. A module named in several places appears once per
/// place. Only regular files of bounded size are read, and no database whose files are
/// anything else is offered; a module a sandboxed browser's list names is offered only
/// when that browser could not have written it. Whatever is left out is in `skipped`.
SourceSearch SearchSources(const SourcePlaces& places);

/// SearchSources(places).sources.
std::vector<Source> FindSources(const SourcePlaces& places);

}  // namespace certstore::pkcs11
