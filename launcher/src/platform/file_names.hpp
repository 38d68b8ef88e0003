// The file-name rules of the player's disk. The game client lives on NTFS (or FAT/exFAT):
// names differ there only when they differ after case folding, with trailing dots and spaces
// dropped, and two spellings of one Unicode name are one name. Every check that asks "are these
// one file?" compares these keys, never the raw texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace krvn::platform {

// The key of a relative path ('/' and '\' alike, repeated separators and inner "." dropped):
// each component without its trailing dots and spaces, in Unicode NFC, upper-cased code point
// by code point as NTFS does, joined by '/'. Nothing when the path is no plain relative path
// (see relative_components), or a component is a reserved device name or only dots and spaces,
// which are no names a file can have there.
std::optional<std::string> file_name_key(std::string_view relative_path);

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9 and LPT1-9 (also with the superscript digits
// 1, 2 and 3), in any case, alone or before an extension, trailing spaces ignored: the system
// opens the device instead of a file.
bool is_reserved_device_name(std::string_view component);

}  // namespace krvn::platform
