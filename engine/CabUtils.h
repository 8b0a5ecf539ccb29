#pragma once
// Unpacks a cabinet into a folder through libcabs.so (engine/cabs/Cabs.h),
// passing each of the library's events to the caller's handler.
#include <cstdint>
#include <functional>
#include <string>

#include "engine/cabs/Cabs.h"

// The cabinet handler. Kind 0: a file is about to be unpacked (FileName its
// path below the destination, "/" separators, Value 0); 1: a progress value
// (Value, empty FileName); 2: an event without data. Returns true to go on,
// false to make the library stop. Runs on the thread that called ExtractCab,
// inside the library's call: it must not start another extraction there.
using TCabEventHandler = std::function<bool(uint8_t Kind, const std::string& FileName, int32_t Value)>;

// True for an item the update unpacks on arrival: its name's extension is
// ".cab" in any case (path separators "/" or "\").
bool IsCabinetName(const std::string& path);

// Unpacks CabFile into DestFolder (a folder path ending with "/"); true when
// the library reports success. The handler may be empty.
bool ExtractCab(const std::string& CabFile, const std::string& DestFolder, const TCabEventHandler& OnCabEvent);

// The notification function handed to the library, exposed for tests:
// Context points to a TCabEventHandler. Answers 0 to go on, -1 to stop.
//   library kind 2 -> handler Kind 0 with the record's name; 3 -> Kind 2;
//   5 -> Kind 1 with the record's integer; 4 -> -1 without the handler;
//   any other -> 0 without the handler.
int CabNotify(void* Context, intptr_t Kind, const TCabEvent* Event);
