#pragma once
// The four things a client does with a remote object, as RDO queries:
// look up an object's id, read a property, write a property, call a method.
// Each reports through errorCode (see ErrorCodes.h) and never throws.
#include <string>

#include "platform/ole/Variant.h"
#include "rdo/RDOInterfaces.h"

// The id of the named object, 0 on any failure. Always waits for the answer.
int LookUpObjectId(const std::string& objectName, IRDOConnection* connection, int timeOut, int& errorCode,
                   int priority);

// value becomes the property's value (the empty 8-bit string on failure).
void ReadProperty(int objectId, const std::string& propName, IRDOConnection* connection, Variant& value,
                  int& errorCode, int priority, int timeOut);

// With timeOut 0 the write goes out without waiting and reports 0.
void WriteProperty(int objectId, const std::string& propName, const Variant& value, int& errorCode,
                   int priority, int timeOut, IRDOConnection* connection);

// params: empty (no arguments) or a one-dimensional array of variants
// indexed from 1 in parameter order; an element of the variant kind (the
// marker) is an output argument and receives its value from the answer.
// result: empty when no result is wanted (on return it stays empty); any
// other kind asks for one and receives it.
void CallMethod(int objectId, const std::string& methodName, Variant& params, int& errorCode, int priority,
                int timeOut, IRDOConnection* connection, Variant& result);
