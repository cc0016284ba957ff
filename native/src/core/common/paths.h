// Small file-system queries shared by the commands.
#pragma once

#include <string>

namespace lumaro {

// Whether anything exists at `path`, symbolic links followed (a dangling link counts as nothing).
bool path_exists(const std::string& path);

// $HOME when set to a non-empty value, else the password database's entry, else "/".
std::string home_folder();

// $TMPDIR when set to a non-empty value, else "/tmp".
std::string temp_dir();

}  // namespace lumaro
