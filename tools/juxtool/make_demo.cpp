// make-demo: a complete, believable host directory for trying the door on node 1.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "door/hostdata/records.h"
#include "door/hostdata/reply_file.h"
#include "tools/juxtool/files.h"
#include "tools/juxtool/juxtool.h"

namespace juxtool {
namespace {

// Fills a new or empty directory with host tables, message bases, a caller's node and user
// records, a sample reply archive and a start script. make_demo reads the arguments into a
// DemoOptions, creates the directories, then runs the writers one after another and stops at the
// first that fails. The writers build their content in memory and hand it to write, which reports
// a failure itself. The pieces are tied together by number: the order of the conferences table
// gives the numbers that the user record and the replies refer to, and protocol_choices has to
// match the record order in write_protocols.
struct DemoConference {
    const char *name;
    uint16_t write_level;
    uint16_t write_flags;
    uint16_t kind;
    int messages;
};

// Numbered from 1, as msgboard.qbs numbers them.
const DemoConference conferences[] = {
    {"Main Board", 10, 0, 0, 120},  {"Linux Talk", 10, 0, 0, 80},
    {"Sysop Notes", 100, 0, 0, 40}, {"Trading Post", 10, 0, 2, 60},
    {"Netmail", 10, 0x0001, 4, 20}, {"Retro Computing", 10, 0, 0, 45},
};
// The user record, the messages addressed to the caller and the sender of the sample replies share
// this name, so they agree on who is calling.
const char demo_caller[] = "Demo Caller";

const char *const people[] = {"Ada Moreno",  "Ben Okafor", "Cleo Park",
                              "Dmitri Sand", "Elena Voss", "Sysop"};
const char *const topics[] = {"Modem init strings", "Best offline reader?", "Weekend meetup",
                              "Re: Disk for sale",  "Kernel upgrade",       "Old games",
                              "Re: Packet sizes",   "Hello everyone",       "Net outage"};
const char *const lines[] = {
    "Has anybody tried the new release yet? It looks promising.",
    "I keep my packets small so the download fits in my time limit.",
    "The meeting is at the usual place, bring your own disks.",
    "Thanks for the tip, that fixed it right away.",
    "Does the door keep my place when the transfer fails? It does.",
    "Replies go up as a JUX archive; the door imports them for the sysop.",
    "Please keep the trading posts to one item per message.",
};

// Adds the record's bytes with no separator, so a record's place in a table follows only from the
// order of the calls.
template <class R> void append(Bytes &out, const R &rec) {
    out.insert(out.end(), rec.bytes.begin(), rec.bytes.end());
}
template <class R> Bytes bytes_of(const R &rec) {
    return Bytes(rec.bytes.begin(), rec.bytes.end());
}

// Picks 2 to 5 consecutive entries of lines, wrapping at the end, so the same conference and
// message number give the same text on every run. For conference 1, message 1 the count is 2 + 8 %
// 4 = 2 and the first index is 4, so entries 4 and 5 are used.
std::string message_text(int conf, int n) {
    std::string t;
    int count = 2 + (conf * 7 + n) % 4;
    for (int i = 0; i < count; ++i) {
        t += lines[(conf * 3 + n + i) % (sizeof lines / sizeof *lines)];
        t += "\r\n";
    }
    t += "\r\n--- message " + std::to_string(n) + " of conference " + std::to_string(conf) + "\r\n";
    return t;
}

// Prints the reason for a failure here, so callers only pass the false on and must not report it
// again.
bool write(const std::string &path, const Bytes &b) {
    std::string error;
    if (!write_file(path, b, error)) {
        fail(error);
        return false;
    }
    return true;
}

// The caller's protocol by name: its record in the demo's protocol.cfg.
struct ProtocolChoice {
    const char *name;
    uint16_t record;
};
// The numbers are positions, counted from 1, in the protos table of write_protocols; reordering
// one table alone would give the caller a different protocol. No entry may be 0, which
// read_options uses for "no match".
const ProtocolChoice protocol_choices[] = {
    {"zmodem", 1}, {"xmodem", 2}, {"ymodem", 3}, {"copy", 4}};

// A text as one single-quoted word of the start script.
std::string shell_quoted(const std::string &text) {
    // Inside single quotes the shell takes everything literally except the quote itself. That one
    // is written as a closing quote, an escaped quote and a reopening quote, so a'b becomes
    // 'a'\''b'.
    std::string q = "'";
    for (char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The defaults describe a local call of one hour. Protocol 4 is the "copy" entry of
// protocol_choices.
struct DemoOptions {
    std::string dir, line; // line: the JUXLINE value, "" for local mode
    int minutes = 60;
    long speed = 2400;
    uint16_t protocol = 4;
};

// 0 and the options, or the exit status of a refusal (its line printed).
int read_options(const Args &args, DemoOptions &o) {
    // Options and the directory may come in any order, and a repeated option overrides the earlier
    // one.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        const bool takes_value =
            a == "--minutes" || a == "--protocol" || a == "--line" || a == "--speed";
        // Checked before any branch runs, because each of these four options reads args[++i]
        // without a test of its own.
        if (takes_value && i + 1 >= args.size())
            return refuse("make-demo: " + a + " needs a value (see --help)");
        if (a == "--minutes") {
            // atoi gives 0 for text that does not start with a number, which the range test then
            // refuses.
            o.minutes = std::atoi(args[++i].c_str());
            if (o.minutes <= 0 || o.minutes > 24 * 60)
                return refuse("make-demo: --minutes takes a number from 1 to 1440");
        } else if (a == "--protocol") {
            const std::string &want = args[++i];
            // Clears the default first; otherwise an unknown name would silently leave record 4
            // selected.
            o.protocol = 0;
            for (const auto &p : protocol_choices)
                if (want == p.name)
                    o.protocol = p.record;
            if (o.protocol == 0)
                return refuse("make-demo: --protocol takes copy, zmodem, xmodem or ymodem, not '" +
                              want + "'");
        } else if (a == "--line") {
            o.line = args[++i];
            if (o.line.empty())
                return refuse("make-demo: --line needs a JUXLINE value");
        } else if (a == "--speed") {
            char *end = nullptr;
            // Trailing characters leave *end nonzero and are refused. An empty value leaves *end
            // at zero but yields speed 0, so the lower bound catches it.
            o.speed = std::strtol(args[++i].c_str(), &end, 10);
            if (*end || o.speed < 1 || o.speed > 115200)
                return refuse("make-demo: --speed takes 1 to 115200 bits per second");
        } else if (o.dir.empty() && a.rfind("-", 0) != 0) {
            // Only one directory is accepted: a second plain argument finds dir already filled and
            // falls to the refusal. A name that starts with a dash has to be given as ./-name.
            o.dir = a;
        } else {
            return refuse("make-demo: unexpected argument '" + a + "' (see --help)");
        }
    }
    if (o.dir.empty())
        return refuse("make-demo: which directory? (juxtool make-demo DIR)");
    // The other paths are built by adding "/name", so trailing slashes go: "demo//" becomes
    // "demo". The size test keeps a lone "/" from turning into an empty path.
    while (o.dir.size() > 1 && o.dir.back() == '/')
        o.dir.pop_back();
    return 0;
}

// The node record's speed field holds 16 bits: a higher speed is locked through COM1.
long record_speed(const DemoOptions &o) {
    // 32767 is the largest value that survives the int16_t cast in write_node_and_user. The start
    // script uses the same limit to decide on its COM1 line, so the two tests must change
    // together: 38400 gives 19200 here and COM1=38400 there.
    return o.speed > 32767 ? 19200 : o.speed;
}

// The directories, only where nothing is yet: 0, or the exit status (its line printed).
int make_directories(const std::string &dir, const std::vector<std::string> &dirs) {
    std::string error;
    // Never over a directory in use: a typo such as "make-demo /bbs" must not wreck a host,
    // and old holding files or a duplicate table would make the demo behave differently.
    const int in_use = directory_has_entries(dir, error);
    // Negative means the directory could not be examined, which is a failure rather than a
    // refusal; zero lets the work go on.
    if (in_use < 0)
        return fail(error);
    if (in_use > 0)
        return refuse("make-demo: " + dir +
                      " exists and is not empty; make-demo only fills a "
                      "new or empty directory (remove it first, or name another)");
    // The caller lists the top directory before its subdirectories. Directories made before a
    // failure are left in place.
    for (const auto &d : dirs)
        if (!make_dirs(d, error))
            return fail(error);
    return 0;
}

// msgboard.qbs and each conference's hdr<n>.sys and txt<n>.sys.
bool write_message_bases(const std::string &dir, const std::string &msgs) {
    Bytes board;
    int conf_no = 0;
    for (const auto &c : conferences) {
        // Raised before use, so the first conference is number 1 and gets hdr1.sys and txt1.sys.
        ++conf_no;
        hostdata::ConferenceRecord rec;
        rec.set_name(c.name);
        rec.set_write_level(c.write_level);
        rec.set_write_flags(c.write_flags);
        rec.set_kind(c.kind);
        append(board, rec);

        Bytes hdr, txt;
        hostdata::BaseHeader base;
        // The range 1 to c.messages has to match the loop below, which appends one header per
        // number in ascending order behind this base header.
        base.set_high_msg(static_cast<uint16_t>(c.messages));
        base.set_low_msg(1);
        append(hdr, base);
        for (int n = 1; n <= c.messages; ++n) {
            hostdata::MessageHeader h;
            // Every seventh message is for the caller, and this takes precedence over the choice
            // by thirds: message 21 goes to the caller, though 21 is also divisible by 3.
            bool to_caller = n % 7 == 0;
            h.set_from_name(people[(n + conf_no) % (sizeof people / sizeof *people)]);
            // Numbers divisible by 3 go to a named person, so message 3 goes to people[3]. The
            // remainder by 5 stays below the table's six entries.
            h.set_to_name(to_caller ? demo_caller : (n % 3 ? "All" : people[n % 5]));
            // Stepping by 5 through nine topics visits all nine before one repeats, since 5 and 9
            // share no factor.
            h.set_subject(topics[(n * 5 + conf_no) % (sizeof topics / sizeof *topics)]);
            // The minutes run from 10 to 59, so they have two digits without padding.
            h.set_extra_text("12-01-26 19:" + std::to_string(10 + n % 50));
            // Where a base is long enough, message 91 is both flagged and addressed to the caller,
            // as 91 is 7 times 13.
            if (n % 13 == 0)
                h.set_flag_byte1(0x20); // deleted or private: passed over
            h.set_conference(static_cast<uint16_t>(conf_no));
            std::string body = message_text(conf_no, n);
            // Must be taken before the body is appended: the offset is the length of the text so
            // far. Message 1 starts at 0 and message 2 at the length of message 1.
            h.set_text_offset(static_cast<uint32_t>(txt.size()));
            h.set_text_length(static_cast<int32_t>(body.size()));
            // Conference and message number together make these identity words unique across the
            // demo's bases.
            h.set_id_a(static_cast<uint16_t>(conf_no));
            h.set_id_b(static_cast<uint16_t>(n));
            h.set_id_c(0x1DEA);
            txt.insert(txt.end(), body.begin(), body.end());
            append(hdr, h);
        }
        if (!write(msgs + "/hdr" + std::to_string(conf_no) + ".sys", hdr) ||
            !write(msgs + "/txt" + std::to_string(conf_no) + ".sys", txt))
            return false;
    }
    return write(dir + "/msgboard.qbs", board);
}

// Protocols: the caller's choice is record 4, the local copy into downloads/.
bool write_protocols(const std::string &dir) {
    struct Proto {
        const char *name, *program, *args;
        int16_t rate_2400, rate_9600;
    };
    // The order fixes the record numbers that protocol_choices refers to, so a new entry belongs
    // at the end. The copy target is relative to node1, where the start script changes to, and so
    // reaches the demo's downloads directory.
    const Proto protos[] = {
        {"Zmodem", "sz", "-b *F", 235, 950},
        {"Xmodem1K", "sx", "-k -b *F", 220, 900},
        {"Ymodem", "sb", "-k -b *F", 225, 920},
        {"Copy", "cp", "*F ../downloads/", 235, 950},
    };
    Bytes protocol_cfg;
    for (const auto &p : protos) {
        hostdata::ProtocolRecord r;
        r.set_name(p.name);
        r.set_program(p.program);
        r.set_arguments(p.args);
        r.set_rate_2400(p.rate_2400);
        r.set_rate_9600(p.rate_9600);
        append(protocol_cfg, r);
    }
    return write(dir + "/protocol.cfg", protocol_cfg);
}

// comport.dat with the usual PC ports, and key.def.
bool write_port_and_key_tables(const std::string &dir) {
    // Base address, IRQ mask bit, vector.
    const char *const ports[8][3] = {
        {"1016", "16", "12"}, {"760", "8", "11"},  {"1000", "16", "12"},  {"744", "8", "11"},
        {"1016", "32", "13"}, {"760", "32", "13"}, {"1000", "128", "15"}, {"744", "128", "15"}};
    hostdata::PortTable comport;
    // The ports array needs at least PortTable::ports rows, as the loop reads that many. In each
    // row the vector is 8 plus the number of the mask bit: mask 16 is bit 4, hence vector 12.
    for (int k = 0; k < hostdata::PortTable::ports; ++k)
        comport.set_entry(k, ports[k][0], ports[k][1], ports[k][2]);
    if (!write(dir + "/comport.dat", bytes_of(comport)))
        return false;

    // Printable bytes and the PC's upper half may be typed into free-text lines.
    Bytes keys(256, 0);
    // Codes 0 to 31 keep the 0 they were created with, and 127 is set to 0 explicitly, leaving 223
    // bytes marked 1.
    for (int k = 32; k < 256; ++k)
        keys[static_cast<size_t>(k)] = k == 127 ? 0 : 1;
    return write(dir + "/key.def", keys);
}

// out1.qbs and user1.qbs: the demo caller on node 1, with `o.minutes` left from now.
bool write_node_and_user(const std::string &node, const DemoOptions &o) {
    hostdata::NodeRecord nrec;
    nrec.set_carried_word(0x0101);
    nrec.set_port_speed(static_cast<int16_t>(record_speed(o)));
    nrec.set_port_number(0);
    // The deadline is fixed when the demo is made, not when the script starts, so the minutes run
    // down even if nobody calls.
    nrec.set_call_deadline(call_clock_in_minutes(o.minutes));
    // The start script tests the same empty line to choose "none", which keeps the record and
    // JUXLINE in agreement.
    nrec.set_local_mode(o.line.empty() ? 1 : 0);
    if (!write(node + "/out1.qbs", bytes_of(nrec)))
        return false;

    hostdata::UserRecord user;
    user.set_user_name(demo_caller);
    // Pairs of conference number and last message read. The second value should not exceed that
    // conference's message count; {6, 40} leaves 41 to 45 of its 45 messages unread.
    const uint16_t list[][2] = {{1, 0}, {2, 10}, {3, 0}, {4, 5}, {5, 0}, {6, 40}};
    user.set_conf_count(sizeof list / sizeof *list);
    for (size_t i = 0; i < sizeof list / sizeof *list; ++i) {
        // Record slots count from 1 while the list counts from 0, hence i + 1.
        user.set_conf_number(static_cast<int>(i + 1), list[i][0]);
        user.set_last_read(static_cast<int>(i + 1), list[i][1]);
    }
    user.set_clear_method(1);
    user.set_protocol_number(o.protocol);
    user.set_access_flags(0x0002);
    // Lies between the write levels 10 and 100 in the conferences table, so the sample reply to
    // conference 3 falls short while those to 1 and 2 meet theirs.
    user.set_security_level(20);
    user.set_display_flags(1);
    user.set_high_ascii(1);
    user.set_screen_lines(25);
    return write(node + "/user1.qbs", bytes_of(user));
}

// A sample reply archive as an offline reader would upload it: two replies the caller
// may post, one to a conference the caller may only read, and a note that stays.
bool write_sample_replies(const std::string &node) {
    struct Reply {
        uint16_t conf;
        const char *to, *subject, *text;
    };
    // The reply to be refused stands between the two that may be posted, so a trial also shows
    // whether the import carries on after a refusal.
    const Reply replies[] = {
        {1, "Ada Moreno", "Re: Modem init strings",
         "ATZ then AT&F works on mine.\r\nThanks for asking!\r\n"},
        {3, "Sysop", "Can I post here?", "This one should be refused: level too low.\r\n"},
        {2, "All", "Kernel upgrade done", "Upgraded last night, no trouble at all.\r\n"},
    };
    std::vector<hostdata::ReplyMessage> messages;
    uint16_t id = 0x5000;
    for (const auto &r : replies) {
        hostdata::ReplyMessage m;
        m.conference = r.conf;
        m.from = demo_caller;
        m.to = r.to;
        m.subject = r.subject;
        m.extra_text = "12-22-26 20:00";
        m.id_a = 0xDE30;
        // Only this word differs between the replies: 0x5000, 0x5001 and 0x5002.
        m.id_b = id++;
        m.id_c = 1;
        m.text = r.text;
        messages.push_back(m);
    }
    const std::string reply_file = hostdata::reply_file_bytes(messages);
    const std::string note = "Replies made with the demo offline reader.\r\n";
    const Bytes zip = make_stored_zip({{"DEMO.JUX", Bytes(reply_file.begin(), reply_file.end())},
                                       {"READ.ME", Bytes(note.begin(), note.end())}});
    return write(node + "/JUX001.ZIP", zip);
}

// start-node1.sh. Relative to the node directory, which is the door's current directory.
// JUXLINE, JUXLOG and JUXCHARSET may be set from outside to try another line, log or
// screen.
bool write_start_script(const DemoOptions &o) {
    // Dollar expressions are left for the shell to expand when the script runs; the line and the
    // speed are filled in now. The script resolves its own directory to an absolute path before
    // changing to node1, so the log and message paths still hold afterwards. exec replaces the
    // shell, so the door's exit status becomes the script's.
    const std::string start =
        "#!/bin/sh\n"
        "# Starts juxdoor for node 1 " +
        std::string(o.line.empty() ? "in local mode on this terminal" : "for a remote caller") +
        ", logging the call to juxdoor.log.\n"
        "here=$(cd \"$(dirname \"$0\")\" && pwd)\n"
        "door=${JUXDOOR:-juxdoor}\n"
        "cd \"$here/node1\" || exit 1\n"
        "JUXLINE=${JUXLINE:-" +
        shell_quoted(o.line.empty() ? "none" : o.line) +
        "}\n"
        "JUXLOG=${JUXLOG:-$here/juxdoor.log}\n"
        "JUXCHARSET=${JUXCHARSET:-auto}\n" +
        (o.speed > 32767 ? "COM1=" + std::to_string(o.speed) + "\nexport COM1\n" : std::string()) +
        "VANTOR=\"$here\" TXT=\"$here/msgs\" HDR=\"$here/msgs\" JUXLINE=\"$JUXLINE\" "
        "JUXLOG=\"$JUXLOG\" JUXCHARSET=\"$JUXCHARSET\" \\\n"
        "  exec \"$door\" /N 1 /P 1 /B " +
        std::to_string(record_speed(o)) + "\n";
    const std::string path = o.dir + "/start-node1.sh";
    if (!write(path, Bytes(start.begin(), start.end())))
        return false;
    std::string error;
    if (!make_executable(path, error)) {
        fail(error);
        return false;
    }
    return true;
}

} // namespace

// Nothing is written until the options are valid and the target is known to be new or empty. A
// nonzero rc has already had its message printed.
int make_demo(const Args &args) {
    DemoOptions o;
    if (int rc = read_options(args, o))
        return rc;
    const std::string &dir = o.dir;
    const std::string msgs = dir + "/msgs", node = dir + "/node1", downloads = dir + "/downloads";
    if (int rc = make_directories(dir, {dir, msgs, node, downloads}))
        return rc;
    // The host's system file only has to exist.
    const bool made = write(dir + "/sysinfo.qbs", Bytes(512, 0)) &&
                      write_message_bases(dir, msgs) && write_protocols(dir) &&
                      write_port_and_key_tables(dir) && write_node_and_user(node, o) &&
                      write_sample_replies(node) && write_start_script(o);
    // Files written before the failure stay, so another run on the same directory is refused until
    // it is removed.
    if (!made)
        return 1;
    std::printf("Demo host directory made in %s\n"
                "  host files     %s\n  message bases  %s\n  node 1         %s\n"
                "  downloads      %s\n"
                "Start the door:  %s/start-node1.sh\n",
                dir.c_str(), dir.c_str(), msgs.c_str(), node.c_str(), downloads.c_str(),
                dir.c_str());
    return 0;
}

} // namespace juxtool
