/*
 * Streams print each event or result as its number, from Code.
 */
#include "engine/SyncEvents.h"

#include <ostream>

std::ostream& operator<<(std::ostream& os, TSyncEvent e) { return os << Code(e); }

std::ostream& operator<<(std::ostream& os, TSyncResult r) { return os << Code(r); }
