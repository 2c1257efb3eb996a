// The sources of trusted roots: CA files, CA folders, and the two kinds of
// platform stores (macOS keychains, Windows certificate stores) that a saved
// or shared connection may name but that do not exist on this system.
#pragma once

#include <string>
#include <string_view>

#include "drivekit/trust/certpool.hpp"
#include "pkg/base/error.hpp"
#include "pkg/base/result.hpp"

namespace trust {

// "~" alone becomes the home folder, "~/rest" the home folder joined with
// rest; any other path (and every path when there is no home folder) is
// returned unchanged.
std::string ExpandPath(std::string_view path);

// Adds every PEM certificate of the file to the pool. Errors name the path
// as given: "reading the CA certificate file %q: %w", or "no PEM certificates
// in %q: give a file of -----BEGIN CERTIFICATE----- blocks".
base::Error LoadCertFile(CertPool& pool, std::string_view path);

// Walks the folder recursively in lexical order (symbolic links to folders
// below it are not followed) and adds the certificates of every file whose
// extension is .pem, .crt, .cer or .ca-bundle, in any case. Returns how many
// files added certificates; files of other kinds and files without
// certificates are skipped. Errors: "reading the CA folder %q: %w".
base::Result<int> LoadCertsFromDir(CertPool& pool, std::string_view dir);

// The keychain file a keychain entry names: "system" and "roots" (any case)
// are aliases of the system keychains, "login" (any case) the user's login
// keychain in the home folder, anything else a path; "~" is expanded.
std::string ResolveKeychain(std::string_view name);

// macOS keychains exist only on macOS: always fails, naming the resolved
// keychain ("failed to read macOS keychain %q: ...").
base::Error LoadDarwinKeychain(CertPool& pool, std::string_view name);

// Windows certificate stores exist only on Windows: always fails with
// "Windows certificate store %s: certificate stores are only on Windows".
base::Error LoadWindowsCertStore(CertPool& pool, std::string_view name, bool machine);

}  // namespace trust
