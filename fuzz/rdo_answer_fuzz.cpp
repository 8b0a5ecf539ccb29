// The bytes that a directory server sends: cut into commands as they arrive
// in pieces, each command read as an answer (error number, the named values
// that answers carry) and each value decoded as a literal.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "rdo/ErrorCodes.h"
#include "rdo/RDOUtils.h"

namespace {

void ReadAnswer(const std::string& answer) {
    int error = ErrorFromAnswer(answer);
    FUZZ_CHECK(error >= 0);
    for (const char* name : {"objid", "res", "bref1", "bref2", "Caption"}) {
        bool notFound = true;
        std::string value = NamedValue(answer, name, notFound);
        FUZZ_CHECK(!notFound || value.empty());
        FUZZ_CHECK(value.size() <= answer.size());
        if (notFound)
            continue;
        try {
            (void)ValueFromLiteral(value);
        } catch (const ERDOLiteralError&) {
            // A value that is no literal: the caller reports error 12 or 9.
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte sets the size of the pieces in which the rest arrives,
    // as reads from a socket hand them over.
    const size_t piece = 1 + data[0] % 64;
    const std::string stream = fuzz::AsText(data + 1, size - 1);

    std::string buffer, taken;
    for (size_t at = 0; at < stream.size(); at += piece) {
        buffer += stream.substr(at, piece);
        for (;;) {
            std::string command = SplitCommand(buffer);
            if (command.empty())
                break;
            FUZZ_CHECK(command.back() == ';');
            taken += command;
            ReadAnswer(command);
        }
    }
    // Nothing is lost or invented: the commands and the unfinished rest are
    // the stream.
    FUZZ_CHECK(taken + buffer == stream);
    ReadAnswer(buffer);
    return 0;
}
