// The tree walker: a depth-first walk that presents a directory before its
// contents and the entries of a directory in ascending byte order of their
// names, with three ways of treating symbolic links.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "path/fileinfo.h"

namespace ostrel::path {

// "skip this directory": a visitor returns it for a directory to leave it out.
extern const error SkipDir;

// Called for every path. info is null only when the root itself cannot be
// examined; err is set when the root could not be examined or a directory
// could not be listed (then the call comes a second time for that directory).
using WalkFn = std::function<error(const std::string& path, const FileInfo* info, const error& err)>;

// Follows no symbolic link, not even the root.
error Walk(const std::string& root, const WalkFn& visit);
// Follows every link whose target exists, the root included.
error WalkFollowSymlink(const std::string& root, const WalkFn& visit);
// Follows links to directories (and a root that is a link); a link to a file
// is presented with the link's own information.
error WalkFollowDirSymlink(const std::string& root, const WalkFn& visit);

// The entries of dir sorted by name, with information taken without following
// links. followSymlink 1 replaces a link's information by its target's, 2 does
// so only when the target is a directory; a dangling link keeps its own.
// Entries that vanish while being listed are left out.
error ReadDir(const std::string& dir, int followSymlink, std::vector<FileInfo>* out);

}  // namespace ostrel::path
