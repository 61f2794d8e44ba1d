#pragma once

// Signing with a publisher's minisign key, through the minisign tool
// itself: the secret key file is read and decrypted by the program that
// made it, never by us.

#include <filesystem>
#include <string>

#include "kivpatch/error.hpp"

namespace kivpatch::cli {

// Signs the bytes of `file` with the secret key `key_file` and returns the
// signature file's text, with `trusted_comment` as its trusted comment.
// Runs `minisign -S`; for a password-protected key minisign asks on the
// terminal, or reads the password from standard input. Its messages go to
// standard error. Fails with "cannot start minisign (is it installed?)"
// over the system error, "minisign ended with status {n}" (a wrong
// password, an unreadable key: minisign has said why), or "reading
// {signature file}" over the system error.
Result<std::string> sign_file(const std::filesystem::path& key_file, const std::filesystem::path& file,
                              const std::string& trusted_comment);

}  // namespace kivpatch::cli
