// What a file manager hands over when files are dropped: a text/uri-list
// (RFC 2483), one URI a line, turned into local paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumaro {

// The local paths of the list's file: URIs, in order. Comment lines, blank
// lines, other schemes, other hosts and names that are not UTF-8 are left out.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

}  // namespace lumaro
