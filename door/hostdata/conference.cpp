// The conference table msgboard.qbs in the host directory: one 220-byte record per
// conference, conference n at (n - 1) * 220, no file header. The door reads one record at
// a time into the one current conference record and never writes the table.
#include "door/hostdata/conference.h"

#include "door/base/door.h"
#include "door/base/file_layer.h"
#include "door/hostdata/record_io.h"

namespace hostdata {

namespace {
ConferenceRecord g_current;
}

ConferenceRecord &current_conference() {
    return g_current;
}

bool load_conference(int16_t number) {
    int error = 0;
    return load_conference(number, error);
}

bool load_conference(int16_t number, int &error) {
    // Whatever happens below, the record never shows another conference's fields.
    g_current.clear();
    error = 0;
    if (number < 1)
        return false;

    base::FileHandle h = base::no_handle;
    base::file_open(base::join_path(base::settings().host_dir, "msgboard.qbs"), 0, h);
    const int32_t offset =
        (static_cast<int32_t>(number) - 1) * static_cast<int32_t>(ConferenceRecord::size);
    uint32_t position = 0;
    bool whole = false;
    error = base::file_seek(h, 0, offset, position);
    if (error == 0) {
        whole = read_fully(h, g_current.data(), ConferenceRecord::size, &error) ==
                ConferenceRecord::size;
    }
    base::file_close(h);
    // A record cut short by the table's end is no record either.
    if (!whole)
        g_current.clear();
    return whole;
}

} // namespace hostdata
