// The conference table msgboard.qbs: 220-byte records, conference n at (n - 1) * 220.
#pragma once

#include <cstdint>

#include "door/hostdata/records.h"

namespace hostdata {

// The one current conference record.
ConferenceRecord &current_conference();

// Reads conference `number` into the current record. Returns true when a whole record was
// read; a number with no record (0, negative, at or beyond the table's end) returns false
// and leaves the current record zeroed, never the previous record's contents.
bool load_conference(int16_t number);
// The same; `error` gets the DOS result of a failed seek or read of the table (0 when the
// table simply has no such record), so that a read error is not taken for "no record".
bool load_conference(int16_t number, int &error);

} // namespace hostdata
