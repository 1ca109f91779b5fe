// make-reply: a reply archive as a caller's offline reader uploads it, for trying U.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "door/hostdata/reply_file.h"
#include "tools/juxtool/files.h"
#include "tools/juxtool/juxtool.h"

namespace juxtool {

namespace {

// Line ends as offline readers write them: CR LF, and one at the end.
std::string reader_text(const std::string &text) {
    // Looks back at the input to leave an existing CR LF alone: "a\nb" becomes "a\r\nb\r\n". Empty
    // text becomes a single CR LF, so it is no longer empty when make_reply checks for missing
    // text.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    // The size test comes first because size() - 2 would wrap around on shorter text and make
    // compare throw.
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0)
        out += "\r\n";
    return out;
}

// The loop variable is unsigned so that bytes from 0x80 up are not taken as negative, and thus as
// control bytes, where char is signed. Tabs and line ends do count.
bool has_control_bytes(const std::string &t) {
    for (unsigned char c : t)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

} // namespace

// Each --conference opens a message, and the --to, --subject and text options after it fill that
// one until the next --conference. --from may stand anywhere and applies to every message. The
// archive is written only after all arguments and messages have passed their checks.
int make_reply(const Args &args) {
    if (args.empty() || args[0].empty() || args[0][0] == '-')
        return refuse(
            "make-reply: needs the archive to write first (see juxtool make-reply --help)");
    const std::string archive = args[0];
    std::vector<hostdata::ReplyMessage> messages;
    std::string from = "SYSOP";
    bool force = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string &opt = args[i];
        if (opt == "--force") {
            force = true;
            continue;
        }
        if (i + 1 >= args.size())
            return refuse("make-reply: " + opt + " needs a value");
        // Taken as it stands even if it looks like an option: in "--text --force" the text is
        // "--force".
        const std::string &value = args[++i];
        if (opt == "--conference") {
            char *end = nullptr;
            const long n = std::strtol(value.c_str(), &end, 10);
            // The upper bound keeps the cast to uint16_t below from changing the number.
            if (value.empty() || *end != '\0' || n < 1 || n > 65535)
                return refuse("make-reply: --conference takes a number from 1 to 65535, not '" +
                              value + "'");
            messages.push_back(hostdata::ReplyMessage{});
            messages.back().conference = static_cast<uint16_t>(n);
            continue;
        }
        if (opt == "--from") {
            // The limit counts bytes, so a character stored as two bytes uses two of the 25.
            if (value.size() > 25 || has_control_bytes(value))
                return refuse("make-reply: --from takes a name of up to 25 printable characters");
            from = value;
            continue;
        }
        // Without this test, back() would be called on an empty vector.
        if (messages.empty())
            return refuse("make-reply: " + opt + " belongs to a message: give --conference first");
        hostdata::ReplyMessage &m = messages.back();
        if (opt == "--to") {
            if (value.size() > 25 || has_control_bytes(value))
                return refuse("make-reply: --to takes a name of up to 25 printable characters");
            m.to = value;
        } else if (opt == "--subject") {
            if (value.size() > 25 || has_control_bytes(value))
                return refuse("make-reply: --subject takes up to 25 printable characters");
            m.subject = value;
        } else if (opt == "--text") {
            m.text = reader_text(value);
        } else if (opt == "--text-file") {
            Bytes bytes;
            std::string error;
            if (!read_file(value, bytes, error))
                return fail(error);
            m.text = reader_text(std::string(bytes.begin(), bytes.end()));
        } else {
            return refuse("make-reply: unknown option " + opt);
        }
    }
    if (messages.empty())
        return refuse("make-reply: give at least one message (--conference N --text TEXT)");
    // The message's place fills the low byte of id_c; a 256th message would spill into the process
    // byte.
    if (messages.size() > 255)
        return refuse("make-reply: at most 255 messages in one archive");

    // The identity words the duplicate table keys on: the second this archive is made
    // (two words, good until 2106), then the process and the message's place. Archives
    // made at different times, or at once by different runs, never share one.
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    // The low byte of the process id moves to the high byte: id 0x1234 gives 0x3400, and the third
    // message then gets id_c 0x3403.
    const uint16_t run = static_cast<uint16_t>((static_cast<unsigned>(::getpid()) & 0xFF) << 8);
    char date[16];
    const std::time_t t = std::time(nullptr);
    std::strftime(date, sizeof date, "%m-%d-%y %H:%M", std::localtime(&t));
    for (std::size_t k = 0; k < messages.size(); ++k) {
        hostdata::ReplyMessage &m = messages[k];
        if (m.text.empty())
            return refuse("make-reply: message " + std::to_string(k + 1) +
                          " has no --text or --text-file");
        // Measured after the line ends were converted, so added CRs count: 65,534 bytes with no
        // line end grow to 65,536 and are refused.
        if (m.text.size() > 65535)
            return refuse("make-reply: message " + std::to_string(k + 1) +
                          " is longer than 65,535 bytes");
        m.from = from;
        m.extra_text = date;
        m.id_a = static_cast<uint16_t>(now >> 16);
        m.id_b = static_cast<uint16_t>(now & 0xFFFF);
        m.id_c = static_cast<uint16_t>(run | (k + 1));
    }

    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link counts as existing.
    if (!force && ::lstat(archive.c_str(), &st) == 0)
        return refuse("make-reply: " + archive + " exists; give --force to replace it");
    const std::string replies = hostdata::reply_file_bytes(messages);
    const Bytes zip = make_stored_zip({{"REPLIES.JUX", Bytes(replies.begin(), replies.end())}});
    std::string error;
    if (!write_file(archive, zip, error))
        return fail(error);
    std::printf("%s: %zu message%s in REPLIES.JUX\n", archive.c_str(), messages.size(),
                messages.size() == 1 ? "" : "s");
    return 0;
}

} // namespace juxtool
