// make-demo: a complete, believable host directory for trying the door on node 1.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "door/hostdata/records.h"
#include "tools/juxtool/files.h"
#include "tools/juxtool/juxtool.h"

namespace juxtool {
namespace {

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

template <class R> void append(Bytes &out, const R &rec) {
    out.insert(out.end(), rec.bytes.begin(), rec.bytes.end());
}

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
const ProtocolChoice protocol_choices[] = {
    {"zmodem", 1}, {"xmodem", 2}, {"ymodem", 3}, {"copy", 4}};

// A text as one single-quoted word of the start script.
std::string shell_quoted(const std::string &text) {
    std::string q = "'";
    for (char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

int make_demo(const Args &args) {
    std::string dir, line;
    int minutes = 60;
    long speed = 2400;
    uint16_t protocol = 4;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        const bool takes_value =
            a == "--minutes" || a == "--protocol" || a == "--line" || a == "--speed";
        if (takes_value && i + 1 >= args.size())
            return refuse("make-demo: " + a + " needs a value (see --help)");
        if (a == "--minutes") {
            minutes = std::atoi(args[++i].c_str());
            if (minutes <= 0 || minutes > 24 * 60)
                return refuse("make-demo: --minutes takes a number from 1 to 1440");
        } else if (a == "--protocol") {
            const std::string &want = args[++i];
            protocol = 0;
            for (const auto &p : protocol_choices)
                if (want == p.name)
                    protocol = p.record;
            if (protocol == 0)
                return refuse("make-demo: --protocol takes copy, zmodem, xmodem or ymodem, not '" +
                              want + "'");
        } else if (a == "--line") {
            line = args[++i];
            if (line.empty())
                return refuse("make-demo: --line needs a JUXLINE value");
        } else if (a == "--speed") {
            char *end = nullptr;
            speed = std::strtol(args[++i].c_str(), &end, 10);
            if (*end || speed < 1 || speed > 115200)
                return refuse("make-demo: --speed takes 1 to 115200 bits per second");
        } else if (dir.empty() && a.rfind("-", 0) != 0) {
            dir = a;
        } else {
            return refuse("make-demo: unexpected argument '" + a + "' (see --help)");
        }
    }
    if (dir.empty())
        return refuse("make-demo: which directory? (juxtool make-demo DIR)");
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();

    std::string error;
    // Never over a directory in use: a typo such as "make-demo /bbs" must not wreck a host,
    // and old holding files or a duplicate table would make the demo behave differently.
    const int in_use = directory_has_entries(dir, error);
    if (in_use < 0)
        return fail(error);
    if (in_use > 0)
        return refuse("make-demo: " + dir +
                      " exists and is not empty; make-demo only fills a "
                      "new or empty directory (remove it first, or name another)");
    const std::string msgs = dir + "/msgs", node = dir + "/node1", downloads = dir + "/downloads";
    for (const auto &d : {dir, msgs, node, downloads})
        if (!make_dirs(d, error))
            return fail(error);

    // The host's system file only has to exist.
    if (!write(dir + "/sysinfo.qbs", Bytes(512, 0)))
        return 1;

    Bytes board;
    int conf_no = 0;
    for (const auto &c : conferences) {
        ++conf_no;
        hostdata::ConferenceRecord rec;
        rec.set_name(c.name);
        rec.set_write_level(c.write_level);
        rec.set_write_flags(c.write_flags);
        rec.set_kind(c.kind);
        append(board, rec);

        Bytes hdr, txt;
        hostdata::BaseHeader base;
        base.set_high_msg(static_cast<uint16_t>(c.messages));
        base.set_low_msg(1);
        append(hdr, base);
        for (int n = 1; n <= c.messages; ++n) {
            hostdata::MessageHeader h;
            bool to_caller = n % 7 == 0;
            h.set_from_name(people[(n + conf_no) % (sizeof people / sizeof *people)]);
            h.set_to_name(to_caller ? demo_caller : (n % 3 ? "All" : people[n % 5]));
            h.set_subject(topics[(n * 5 + conf_no) % (sizeof topics / sizeof *topics)]);
            h.set_extra_text("12-01-26 19:" + std::to_string(10 + n % 50));
            if (n % 13 == 0)
                h.set_flag_byte1(0x20); // deleted or private: passed over
            h.set_conference(static_cast<uint16_t>(conf_no));
            std::string body = message_text(conf_no, n);
            h.set_text_offset(static_cast<uint32_t>(txt.size()));
            h.set_text_length(static_cast<int32_t>(body.size()));
            h.set_id_a(static_cast<uint16_t>(conf_no));
            h.set_id_b(static_cast<uint16_t>(n));
            h.set_id_c(0x1DEA);
            txt.insert(txt.end(), body.begin(), body.end());
            append(hdr, h);
        }
        if (!write(msgs + "/hdr" + std::to_string(conf_no) + ".sys", hdr) ||
            !write(msgs + "/txt" + std::to_string(conf_no) + ".sys", txt))
            return 1;
    }
    if (!write(dir + "/msgboard.qbs", board))
        return 1;

    // Protocols: the caller's choice is record 4, the local copy into downloads/.
    struct Proto {
        const char *name, *program, *args;
        int16_t rate_2400, rate_9600;
    };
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
    if (!write(dir + "/protocol.cfg", protocol_cfg))
        return 1;

    // The usual PC ports: base address, IRQ mask bit, vector.
    const char *const ports[8][3] = {
        {"1016", "16", "12"}, {"760", "8", "11"},  {"1000", "16", "12"},  {"744", "8", "11"},
        {"1016", "32", "13"}, {"760", "32", "13"}, {"1000", "128", "15"}, {"744", "128", "15"}};
    hostdata::PortTable comport;
    for (int k = 0; k < hostdata::PortTable::ports; ++k)
        comport.set_entry(k, ports[k][0], ports[k][1], ports[k][2]);
    if (!write(dir + "/comport.dat", Bytes(comport.bytes.begin(), comport.bytes.end())))
        return 1;

    // Printable bytes and the PC's upper half may be typed into free-text lines.
    Bytes keys(256, 0);
    for (int k = 32; k < 256; ++k)
        keys[static_cast<size_t>(k)] = k == 127 ? 0 : 1;
    if (!write(dir + "/key.def", keys))
        return 1;

    hostdata::NodeRecord nrec;
    nrec.set_carried_word(0x0101);
    // The record's field holds 16 bits: a higher speed is locked through COM1 instead.
    const long record_speed = speed > 32767 ? 19200 : speed;
    nrec.set_port_speed(static_cast<int16_t>(record_speed));
    nrec.set_port_number(0);
    nrec.set_call_deadline(call_clock_in_minutes(minutes));
    nrec.set_local_mode(line.empty() ? 1 : 0);
    if (!write(node + "/out1.qbs", Bytes(nrec.bytes.begin(), nrec.bytes.end())))
        return 1;

    hostdata::UserRecord user;
    user.set_user_name(demo_caller);
    const uint16_t list[][2] = {{1, 0}, {2, 10}, {3, 0}, {4, 5}, {5, 0}, {6, 40}};
    user.set_conf_count(sizeof list / sizeof *list);
    for (size_t i = 0; i < sizeof list / sizeof *list; ++i) {
        user.set_conf_number(static_cast<int>(i + 1), list[i][0]);
        user.set_last_read(static_cast<int>(i + 1), list[i][1]);
    }
    user.set_clear_method(1);
    user.set_protocol_number(protocol);
    user.set_access_flags(0x0002);
    user.set_security_level(20);
    user.set_display_flags(1);
    user.set_high_ascii(1);
    user.set_screen_lines(25);
    if (!write(node + "/user1.qbs", Bytes(user.bytes.begin(), user.bytes.end())))
        return 1;

    // A sample reply archive as an offline reader would upload it: two replies the caller
    // may post, one to a conference the caller may only read, and a note that stays.
    struct Reply {
        uint16_t conf;
        const char *to, *subject, *text;
    };
    const Reply replies[] = {
        {1, "Ada Moreno", "Re: Modem init strings",
         "ATZ then AT&F works on mine.\r\nThanks for asking!\r\n"},
        {3, "Sysop", "Can I post here?", "This one should be refused: level too low.\r\n"},
        {2, "All", "Kernel upgrade done", "Upgraded last night, no trouble at all.\r\n"},
    };
    std::vector<ReplyMessage> messages;
    uint16_t id = 0x5000;
    for (const auto &r : replies) {
        ReplyMessage m;
        m.conference = r.conf;
        m.from = demo_caller;
        m.to = r.to;
        m.subject = r.subject;
        m.date = "12-22-26 20:00";
        m.id_a = 0xDE30;
        m.id_b = id++;
        m.id_c = 1;
        m.text = r.text;
        messages.push_back(m);
    }
    const Bytes reply_file = reply_file_bytes(messages);
    std::string note = "Replies made with the demo offline reader.\r\n";
    Bytes zip =
        make_stored_zip({{"DEMO.JUX", reply_file}, {"READ.ME", Bytes(note.begin(), note.end())}});
    if (!write(node + "/JUX001.ZIP", zip))
        return 1;

    // Relative to the node directory, which is the door's current directory. JUXLINE,
    // JUXLOG and JUXCHARSET may be set from outside to try another line, log or screen.
    std::string start =
        "#!/bin/sh\n"
        "# Starts juxdoor for node 1 " +
        std::string(line.empty() ? "in local mode on this terminal" : "for a remote caller") +
        ", logging the call to juxdoor.log.\n"
        "here=$(cd \"$(dirname \"$0\")\" && pwd)\n"
        "door=${JUXDOOR:-juxdoor}\n"
        "cd \"$here/node1\" || exit 1\n"
        "JUXLINE=${JUXLINE:-" +
        shell_quoted(line.empty() ? "none" : line) +
        "}\n"
        "JUXLOG=${JUXLOG:-$here/juxdoor.log}\n"
        "JUXCHARSET=${JUXCHARSET:-auto}\n" +
        (speed > 32767 ? "COM1=" + std::to_string(speed) + "\nexport COM1\n" : std::string()) +
        "VANTOR=\"$here\" TXT=\"$here/msgs\" HDR=\"$here/msgs\" JUXLINE=\"$JUXLINE\" "
        "JUXLOG=\"$JUXLOG\" JUXCHARSET=\"$JUXCHARSET\" \\\n"
        "  exec \"$door\" /N 1 /P 1 /B " +
        std::to_string(record_speed) + "\n";
    if (!write(dir + "/start-node1.sh", Bytes(start.begin(), start.end())) ||
        !make_executable(dir + "/start-node1.sh", error))
        return error.empty() ? 1 : fail(error);
    std::printf("Demo host directory made in %s\n"
                "  host files     %s\n  message bases  %s\n  node 1         %s\n"
                "  downloads      %s\n"
                "Start the door:  %s/start-node1.sh\n",
                dir.c_str(), dir.c_str(), msgs.c_str(), node.c_str(), downloads.c_str(),
                dir.c_str());
    return 0;
}

} // namespace juxtool
