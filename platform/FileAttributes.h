#pragma once
// DOS file attributes of a local item. Hidden means a name starting with ".";
// where the file system keeps DOS attributes in the extended attribute
// "user.DOSATTRIB" (Samba, Wine), hidden, system and archive come from it as
// well. Without that attribute every regular file counts as archived and
// nothing counts as system.
#include <cstdint>
#include <string>
#include <sys/stat.h>

constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// The attributes of path (symbolic links followed); INVALID_FILE_ATTRIBUTES
// when it does not exist. The name that decides "hidden" is the last
// component of path.
uint32_t GetFileAttributes(const std::string& path);
// The same for an item whose status (links followed) was read already: its
// directory bit comes from st, the rest from path as above.
uint32_t GetFileAttributes(const std::string& path, const struct stat& st);

// Parses the value of user.DOSATTRIB: the text "0x<hex>" (Wine, older Samba)
// which Samba also puts at the front of its binary record. false when the
// value holds no such text.
bool ParseDosAttrib(const std::string& value, uint32_t& attributes);
