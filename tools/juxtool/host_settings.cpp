// show-node, show-protocols, set-protocol, set-user: the host's binary settings in words,
// and the two changes a sysop trying the door needs most, without patching by offset.
//
// Both set-* commands read the whole record or table (never more than it can be), change
// only the bytes of the fields named on the command line and replace the file atomically
// (through a symbolic link, its target): every other byte stays as it was.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "door/hostdata/records.h"
#include "platform/dos/text.h"
#include "tools/juxtool/files.h"
#include "tools/juxtool/juxtool.h"

namespace juxtool {

// Turns the host's fixed-size binary records into text and writes changed fields back into them. A
// command checks its arguments first, then reads the file through read_record_file or
// read_protocol_table, which return 0 to go on or an exit status whose message is already printed.
// The shape functions behind them give a reason as text, with "" meaning acceptable. The set
// commands copy a record out with record_at, change the copy through its setters, copy its bytes
// back to the same place and write the buffer only after the checks have passed.
std::string record_shape(const Bytes &head, uint64_t file_size, std::size_t size) {
    if (looks_like_zip(head))
        return "it is a ZIP archive";
    if (file_size < size)
        return "record cut short (" + std::to_string(file_size) + " of " + std::to_string(size) +
               " bytes)";
    if (file_size > size)
        return std::to_string(file_size) + " bytes, where the record is " + std::to_string(size);
    return "";
}

// The buffer must hold the file to its end: one cut off by a read limit would make a longer file
// look like exactly one record.
std::string one_record_shape(const Bytes &b, std::size_t size) {
    return record_shape(b, b.size(), size);
}

// Only `size` bytes are read, yet a longer file is still noticed, because read_regular reports the
// whole size separately. A 500-byte file read as a 452-byte record leaves 452 bytes in `out`, but
// record_shape is given 500 and the file is refused. Callers rely on this: after 0 they copy a
// record from `out` without a bounds check.
int read_record_file(const std::string &path, std::size_t size, const char *what, Bytes &out) {
    uint64_t file_size = 0;
    std::string error;
    const int rc = read_regular(path, size, out, file_size, error);
    if (rc == 1)
        return fail(error);
    if (rc == 2)
        return refuse(error);
    const std::string why = record_shape(out, file_size, size);
    if (!why.empty())
        return refuse(path + ": not a " + what + ": " + why);
    return 0;
}

// Judges the size and the ZIP signature only; what the fields of a 452-byte file contain is not
// looked at.
std::string user_record_shape(const Bytes &b) {
    return one_record_shape(b, hostdata::UserRecord::size);
}

namespace {

// Has no bounds check: the caller must know that offset + R::size lies within `b`. The result is a
// copy, so changes made to it reach the buffer only when its bytes are written back.
template <class R> R record_at(const Bytes &b, std::size_t offset) {
    R rec;
    for (std::size_t i = 0; i < R::size; ++i)
        rec.bytes[i] = b[offset + i];
    return rec;
}

// Record numbers juxtool takes: a table is never longer.
constexpr std::size_t max_protocols = 1000;

// Goes by file_size rather than b.size(), since `b` may stop at the read limit. With 156-byte
// records, 312 bytes are two records, while 400 leave 88 over and are refused. An empty file
// passes as a table of no records, which lets set-protocol add record 1 to it.
std::string protocol_table_shape(const Bytes &b, uint64_t file_size) {
    if (looks_like_zip(b))
        return "it is a ZIP archive";
    if (file_size % hostdata::ProtocolRecord::size != 0)
        return std::to_string(file_size) + " bytes are no whole number of " +
               std::to_string(hostdata::ProtocolRecord::size) + "-byte records";
    // The remainder test above has passed, so this division gives the exact number of records for
    // the message.
    if (file_size > max_protocols * hostdata::ProtocolRecord::size)
        return std::to_string(file_size / hostdata::ProtocolRecord::size) +
               " records, more than the " + std::to_string(max_protocols) + " a table may hold";
    return "";
}

// Reads a protocol table whole: 0 and its bytes in `out`, or the exit status (its line
// printed).
int read_protocol_table(const std::string &path, Bytes &out) {
    uint64_t file_size = 0;
    std::string error;
    // The read limit equals the largest table accepted, so a file that passes the shape check is
    // in `out` completely. set_protocol depends on that: it writes this buffer back as the new
    // file, and a shortened one would drop records.
    const int rc =
        read_regular(path, max_protocols * hostdata::ProtocolRecord::size, out, file_size, error);
    if (rc == 1)
        return fail(error);
    if (rc == 2)
        return refuse(error);
    const std::string why = protocol_table_shape(out, file_size);
    if (!why.empty())
        return refuse(path + ": not a protocol table: " + why);
    return 0;
}

// A control byte in a name would reach every caller's screen raw.
std::string control_byte_in(const std::string &text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20; the
        // cast lets them through as ordinary characters.
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", b);
            return std::string(hex) + " at character " + std::to_string(i + 1);
        }
    }
    return "";
}

// The door hands the driver the file through *F (either case); a command without it
// would send nothing.
bool names_the_file(const std::string &arguments) {
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == '*') {
            if (arguments[i + 1] == 'F' || arguments[i + 1] == 'f')
                return true;
            ++i; // "**" is no macro start for the next '*'
        }
    return false;
}

// A whole decimal number in [low, high], or false.
bool number_in(const std::string &text, long low, long high, long &value) {
    // strtol turns an empty string into 0 with `end` at the terminator, so without this test an
    // empty rate would be accepted as 0.
    if (text.empty())
        return false;
    char *end = nullptr;
    // An overflowing number comes back as LONG_MAX or LONG_MIN, outside the ranges used here, so
    // it is refused. `value` is written even when the result is false; callers must look at the
    // result first.
    value = std::strtol(text.c_str(), &end, 10);
    return *end == '\0' && value >= low && value <= high;
}

} // namespace

int show_node(const Args &args) {
    if (args.size() != 1)
        return refuse("show-node takes one FILE (see --help)");
    Bytes b;
    if (int rc = read_record_file(args[0], hostdata::NodeRecord::size, "node record", b))
        return rc;
    const auto n = record_at<hostdata::NodeRecord>(b, 0);
    const int32_t deadline = n.call_deadline();
    const hostdata::CallClockFields at = hostdata::call_clock_fields(deadline);
    // Day numbers start at 1 for Monday, so slot 0 is a filler and the day can be used as the
    // index directly.
    static const char *const days[] = {"?", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    // The day comes from the file and may be out of range, hence the test before it indexes the
    // array. The port is stored counting from 0, so index 0 prints as COM1.
    std::printf("%s\nLine speed      %d bps\nPort            COM%d (index %d)\n"
                "Call deadline   %d (%s %02d:%02d:%02d)\nLocal mode      %s (%u)\n"
                "Carried word    0x%04x\n",
                args[0].c_str(), n.port_speed(), n.port_number() + 1, n.port_number(), deadline,
                at.day_of_week >= 1 && at.day_of_week <= 7 ? days[at.day_of_week] : "no such day",
                at.hour, at.minute, at.second, n.local_mode() ? "on" : "off", n.local_mode(),
                n.carried_word());
    return 0;
}

// Rows are numbered from 1, the same numbers that set-protocol and set-user take as N.
int show_protocols(const Args &args) {
    if (args.size() != 1)
        return refuse("show-protocols takes one FILE (see --help)");
    Bytes b;
    if (int rc = read_protocol_table(args[0], b))
        return rc;
    std::printf("%s\n%-3s %-9s %-40s %6s %6s %6s\n", args[0].c_str(), "No", "Name", "Command",
                "2400", "9600", "Used");
    // No remainder is lost here: read_protocol_table has refused sizes that are not whole records.
    const std::size_t count = b.size() / hostdata::ProtocolRecord::size;
    for (std::size_t i = 0; i < count; ++i) {
        const auto r = record_at<hostdata::ProtocolRecord>(b, i * hostdata::ProtocolRecord::size);
        std::printf("%-3zu %-9s %-40s %6d %6d %6u\n", i + 1, dos::escaped(r.name()).c_str(),
                    dos::escaped(r.command_line(r.arguments())).c_str(), r.rate_2400(),
                    r.rate_9600(), r.use_count());
    }
    std::printf("%zu protocol(s)\n", count);
    return 0;
}

// Collects and checks the options in local variables before the table is opened, so a wrong option
// leaves the file untouched. When an option is repeated, the last value counts.
int set_protocol(const Args &args) {
    if (args.size() < 2)
        return refuse("set-protocol takes FILE N and the fields to set (see --help)");
    const std::string &path = args[0];
    long number = 0;
    // The upper bound is the same 1000 as max_protocols; a higher N could grow the table past what
    // read_protocol_table accepts next time.
    if (!number_in(args[1], 1, 1000, number))
        return refuse("set-protocol: N must be a record number from 1, not '" + args[1] + "'");
    // Separate flags are needed because 0 is a valid rate and empty arguments can be forced: the
    // values alone do not tell whether an option was given.
    bool set_name = false, set_command = false, set_2400 = false, set_9600 = false, force = false;
    std::string name, program, arguments;
    long rate_2400 = 0, rate_9600 = 0;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string &opt = args[i];
        if (opt == "--force") {
            force = true;
            continue;
        }
        // The next word is taken as the value whatever it looks like: "--name --force" sets the
        // name "--force" and does not turn forcing on.
        if (i + 1 >= args.size())
            return refuse("set-protocol: " + opt + " needs a value");
        const std::string &value = args[++i];
        if (opt == "--name") {
            // Each text keeps its terminating zero inside its field: the host reads the
            // table as well, up to the zero.
            if (value.empty() || value.size() > 8)
                return refuse("set-protocol: --name takes 1 to 8 characters");
            const std::string control = control_byte_in(value);
            if (!control.empty())
                return refuse(
                    "set-protocol: --name takes printable characters, not the control byte " +
                    control);
            name = value;
            set_name = true;
        } else if (opt == "--command") {
            // Splits at the first blank only: "sz -b *F" becomes program "sz" and arguments "-b
            // *F". Without a blank the whole value is the program; a leading blank leaves the
            // program empty, which is refused below.
            const std::size_t blank = value.find(' ');
            program = value.substr(0, blank);
            arguments = blank == std::string::npos ? "" : value.substr(blank + 1);
            if (program.empty() || program.size() > 8)
                return refuse("set-protocol: the program of --command takes 1 to 8 characters "
                              "(put it on the PATH or beside the door), not '" +
                              program + "'");
            if (arguments.size() > 121)
                return refuse(
                    "set-protocol: the arguments of --command take at most 121 characters");
            set_command = true;
        } else if (opt == "--rate-2400" || opt == "--rate-9600") {
            long v = 0;
            // The rate is stored as int16_t, whose greatest value is 32767; a larger number would
            // not survive the cast further down.
            if (!number_in(value, 0, 32767, v))
                return refuse("set-protocol: " + opt + " takes bytes per second, 0 to 32767");
            (opt == "--rate-2400" ? rate_2400 : rate_9600) = v;
            (opt == "--rate-2400" ? set_2400 : set_9600) = true;
        } else {
            return refuse("set-protocol: unknown option '" + opt + "' (see --help)");
        }
    }

    // Waits until the loop is done because --force may follow --command. A change of name or rate
    // alone does not run this test on the stored command.
    if (set_command && !force && !names_the_file(arguments))
        return refuse("set-protocol: the arguments of --command have no *F, so the driver would "
                      "not get the file (--force sets it all the same)");

    Bytes b;
    std::string error;
    if (int rc = read_protocol_table(path, b))
        return rc;
    const std::size_t count = b.size() / hostdata::ProtocolRecord::size;
    // N may be at most one past the end, so that no gap arises: with three records, 4 adds one and
    // 5 is refused.
    if (static_cast<std::size_t>(number) > count + 1)
        return refuse("set-protocol: the table holds " + std::to_string(count) +
                      " record(s); N may be 1 to " + std::to_string(count + 1));
    const bool adding = static_cast<std::size_t>(number) == count + 1;
    if (adding && !(set_name && set_command))
        return refuse("set-protocol: a new record needs --name and --command");
    // Record N starts at (N - 1) times the record size: record 3 of 156-byte records starts at
    // byte 312.
    const std::size_t at = static_cast<std::size_t>(number - 1) * hostdata::ProtocolRecord::size;
    // The buffer must grow before record_at reads from it. The new bytes are zero, so a rate not
    // given for a new record stays 0.
    if (adding)
        b.resize(b.size() + hostdata::ProtocolRecord::size, 0);
    // Starts from the stored bytes, so fields without an option, such as the use count, go back
    // unchanged.
    auto r = record_at<hostdata::ProtocolRecord>(b, at);
    if (set_name)
        r.set_name(name);
    if (set_command) {
        r.set_program(program);
        r.set_arguments(arguments);
    }
    if (set_2400)
        r.set_rate_2400(static_cast<int16_t>(rate_2400));
    if (set_9600)
        r.set_rate_9600(static_cast<int16_t>(rate_9600));
    for (std::size_t i = 0; i < hostdata::ProtocolRecord::size; ++i)
        b[at + i] = r.bytes[i];
    if (!write_file_atomic(path, b, error))
        return fail(error);
    std::printf("%s: protocol %ld %s: %s\n", path.c_str(), number, adding ? "added" : "set",
                dos::escaped(r.name()).c_str());
    return 0;
}

namespace {

// Where the host's protocol table is: $VANTOR/protocol.cfg, else beside the user record or
// one directory up (a node directory inside the host directory). "" when none is there;
// a path that cannot be looked at is a failure (its line in `error`).
bool find_protocol_table(const std::string &user_file, std::string &table, std::string &error) {
    std::vector<std::string> places;
    // An empty VANTOR counts as unset; otherwise the search would begin with /protocol.cfg in the
    // root directory.
    if (const char *host = std::getenv("VANTOR"); host != nullptr && *host != '\0')
        places.push_back(std::string(host) + "/protocol.cfg");
    const std::size_t slash = user_file.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : user_file.substr(0, slash);
    places.push_back(dir + "/protocol.cfg");
    places.push_back(dir + "/../protocol.cfg");
    table.clear();
    for (const auto &p : places) {
        struct stat st;
        // Only existence is tested here. A directory of that name is chosen too, and
        // read_protocol_table then refuses it as no regular file.
        if (::stat(p.c_str(), &st) == 0) {
            table = p;
            return true;
        }
        // These two codes mean the path is not there. Anything else, such as a directory without
        // search permission, ends the search, because going on could settle on a different table
        // from the one that comes first.
        if (errno != ENOENT && errno != ENOTDIR) {
            error = "cannot look for " + p + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

} // namespace

int set_user(const Args &args) {
    if (args.size() != 3 || args[1] != "--protocol")
        return refuse("set-user takes FILE --protocol N (see --help)");
    long number = 0;
    // 65535 is the most the uint16_t cast below can carry; the table, when there is one, sets a
    // tighter bound.
    if (!number_in(args[2], 1, 65535, number))
        return refuse("set-user: --protocol takes a protocol.cfg record number from 1, not '" +
                      args[2] + "'");
    Bytes b;
    std::string error;
    if (int rc = read_record_file(args[0], hostdata::UserRecord::size, "user record", b))
        return rc;
    std::string table;
    if (!find_protocol_table(args[0], table, error))
        return fail(error);
    // A missing table brings only a warning, and N is stored unchecked. A table that exists but
    // cannot be used stops the command instead, before the user record is written.
    if (table.empty()) {
        std::fprintf(stderr,
                     "juxtool: no protocol.cfg in $VANTOR, beside %s or above it: "
                     "protocol %ld is not checked\n",
                     args[0].c_str(), number);
    } else {
        Bytes protocols;
        if (int rc = read_protocol_table(table, protocols))
            return rc;
        const std::size_t count = protocols.size() / hostdata::ProtocolRecord::size;
        // With an empty table the count is 0, so any N is refused.
        if (static_cast<std::size_t>(number) > count)
            return refuse("set-user: " + table + " holds " + std::to_string(count) +
                          " protocol(s); there is no protocol " + std::to_string(number));
    }
    auto u = record_at<hostdata::UserRecord>(b, 0);
    u.set_protocol_number(static_cast<uint16_t>(number));
    for (std::size_t i = 0; i < hostdata::UserRecord::size; ++i)
        b[i] = u.bytes[i];
    if (!write_file_atomic(args[0], b, error))
        return fail(error);
    std::printf("%s: protocol %ld\n", args[0].c_str(), number);
    return 0;
}

} // namespace juxtool
