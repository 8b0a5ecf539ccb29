#pragma once
// The root of the program's own class tree. Collections hold TObject
// pointers, and a class reference (TClassRef) lets a caller ask "is this item
// of class T or of a class derived from it" without naming T at compile time
// in the collection's code.
#include <typeinfo>

class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = default;
    TObject& operator=(const TObject&) = default;
    // Destructors never throw: freeing an owned item cannot fail half-way.
    virtual ~TObject() = default;
};

// A class reference: the class's identity and a test for membership.
// IsInstance is a dynamic_cast, which the C++ runtime resolves by the class's
// full (mangled) name, so an item built in another shared object
// (libThreadRegistry.so versus the program) still matches its class, the way
// a by-name comparison would. An empty reference never matches.
struct TClassRef {
    const std::type_info* Type = nullptr;
    bool (*IsInstance)(const TObject* obj) = nullptr;

    bool Matches(const TObject* obj) const { return obj && IsInstance && IsInstance(obj); }
};

template <class T>
TClassRef ClassRef() {
    return TClassRef{&typeid(T), [](const TObject* obj) { return dynamic_cast<const T*>(obj) != nullptr; }};
}
