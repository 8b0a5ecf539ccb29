#pragma once
// The settings store: the machine-wide registry keys that the installer, the
// updater and the game client share, kept in one text file in the REGEDIT4
// syntax:
//
//   REGEDIT4
//
//   [HKEY_LOCAL_MACHINE\Software\Kelvora Online Team\Kelvora Online\Client\System]
//   "Path"="/home/player/Games/Nuvex Team/Kelvora Online/"
//   "DSPort"=dword:00000457
//
// Key and value names ignore ASCII case. Values are strings (REG_SZ, written
// as "text", or as hex(1): when the text holds control characters) and
// 32-bit integers (REG_DWORD); booleans are DWORDs 0 and 1.
//
// Every change is a read-modify-write of the whole file under an exclusive
// flock() on "<file>.lock", landing through a temporary file, fsync and
// rename, so processes that share the file never lose each other's changes
// and a crash leaves the old file or the new one, never half of either.
// Reads take no lock: the rename makes every snapshot whole.
//
// A hand-damaged or truncated file never stops the program: lines that do not
// parse are kept byte for byte on the next write (and never read), a value
// whose data does not parse exists but fails to read, and a broken section
// header hides only its own lines.
#include <cstdint>
#include <stdexcept>
#include <functional>
#include <string>
#include <vector>

// Raised by every failing read or write of TRegistry: callers catch it and
// fall back to their defaults.
class ERegistryException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the store lives: $KELVORA_REGISTRY when set, else
// $XDG_CONFIG_HOME/kelvora/registry.reg (with ~/.config when unset or not
// absolute).
std::string SettingsStorePath();

// One view on the store, shaped after the class library's registry class:
// open a key, then read and write its values. Each operation reads or
// changes the file at once; nothing is cached, so two objects (or two
// processes) on one file see each other's changes. Not for sharing between
// threads; make one per thread.
class TRegistry {
public:
    TRegistry();                                    // the file of SettingsStorePath()
    explicit TRegistry(std::string storeFile);
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    const std::string& StoreFile() const { return file_; }
    // Empty when the store can be read or does not exist; else why it cannot
    // be read ("Cannot read the settings store FILE: Permission denied").
    // The reads below take such a store for one without the value.
    std::string ReadError() const;

    // The root whose keys the section headers name.
    std::string RootKeyName = "HKEY_LOCAL_MACHINE";

    // Key paths are separated by "\"; a path starting with "\" is absolute,
    // any other is relative to the open key. Empty components are ignored.
    // Returns false (never throws) when the key is missing and canCreate is
    // false, or when the store cannot be read or the key cannot be created.
    bool OpenKey(const std::string& key, bool canCreate);
    // The key must exist; every write through it raises.
    bool OpenKeyReadOnly(const std::string& key);
    void CloseKey();
    bool KeyExists(const std::string& key) const;
    // The open key as "Software\...\System" (no leading or closing "\"), or
    // empty when none is open.
    const std::string& CurrentPath() const { return current_; }
    bool IsOpen() const { return open_; }

    // Reads of the open key. ReadString gives "" for a missing value;
    // ReadInteger and ReadBool raise for a missing one. All raise when the
    // value holds another type or data that does not parse, or when no key
    // is open.
    bool ValueExists(const std::string& name) const;
    std::string ReadString(const std::string& name) const;
    int32_t ReadInteger(const std::string& name) const;
    bool ReadBool(const std::string& name) const;   // a DWORD, true unless 0
    std::vector<std::string> GetValueNames() const;

    // Writes to the open key, each one a locked, atomic update of the file.
    void WriteString(const std::string& name, const std::string& value);
    void WriteInteger(const std::string& name, int32_t value);
    void WriteBool(const std::string& name, bool value);
    // Writes the string unless Keep, given the value's current text (none
    // when it is missing or not a string), says to keep that: the look and
    // the write are one locked update, so that two programs writing at once
    // cannot undo each other's value. True when it wrote.
    bool WriteStringUnless(const std::string& name, const std::string& value,
                           const std::function<bool(const std::string* current)>& keep);
    // Return whether something was deleted; raise when the store cannot be
    // written. DeleteKey removes the key with all its sub-keys.
    bool DeleteValue(const std::string& name);
    bool DeleteKey(const std::string& key);

private:
    std::string Resolve(const std::string& key) const;
    void CheckWritable(const std::string& name) const;

    std::string file_;
    std::string current_;
    bool open_ = false;
    bool readOnly_ = false;
};
