#pragma once
// The client's settings key and the values of it that the window and
// kelvora-sync both read: each value is read one way, with one default, so
// that the two front ends cannot drift apart. Reads never create the key.
#include <cstdint>
#include <string>

// The client's settings key, shared by the installer window, kelvora-sync and
// the game client.
inline constexpr const char* kClientSettingsKey = "\\Software\\Kelvora Online Team\\Kelvora Online\\Client\\System\\";

// A value of the key as text; "" when the store, the key or the value is
// missing, or the value is not text (a DWORD).
std::string ReadClientSetting(const std::string& name, const std::string& settingsKey = kClientSettingsKey);

// A count of connections as kelvora-sync's --connections and the
// "Connections" value take it: one or two decimal digits, 1 to 64.
bool ParseConnections(const std::string& text, int& connections);
// "Connections": transfers at once, as decimal text (ParseConnections) or a
// DWORD from 1 to 64; kDefaultConnections when missing or anything else.
int ReadConnectionsSetting(const std::string& settingsKey = kClientSettingsKey);

// "LimitRate": the cap of all transfers in bytes per second, in ParseRate's
// form (500K, 1.5M); 0 (no cap) when missing or unreadable.
int64_t ReadLimitRateSetting(const std::string& settingsKey = kClientSettingsKey);

// A language id ("LangId") as decimal text, read as the window always has:
// blanks before it and a sign are allowed, nothing after it; "" is 0, the
// built-in language. False for anything else (letters, out of int's range).
bool ParseLanguageId(const std::string& text, int& langId);
