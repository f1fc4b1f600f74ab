#include "client/PodCommands.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "client/Hex.h"

namespace io {
namespace kubernetes {
namespace client {
namespace commands {

namespace {

// Readers run under bash for pipefail: a failing find or tar must fail the command, not
// hide behind the exit status of the last program of the pipeline. The C locale makes
// sort, comm and find agree on one order of bytes.
const char* const kStrictBash = "set -o pipefail\nexport LC_ALL=C\n";
const char* const kEnterFolder = "cd -- \"$1\" || exit\n";

// The listing folder "$1" is made here (mkdir follows no link), or taken when it is a folder
// of this user's own and no link.
const char* const kListingFolder =
    "umask 077\n"
    "if ! mkdir -m 700 -- \"$1\" 2>/dev/null; then\n"
    "  if [ -L \"$1\" ] || [ ! -d \"$1\" ] || [ ! -O \"$1\" ]; then\n"
    "    echo \"$1 is no listing folder of this user's own\" >&2; exit 1\n"
    "  fi\n"
    "fi\n";

// NUL-separated lists survive every byte a file name may hold; tar takes them verbatim.
// A file tar cannot open, or whose read ends early (tar pads it with zeros), fails the read:
// an archive that lacks data or holds zeros in its place must not pass for a backup. Only an
// entry that went between the listing and tar leaves the archive whole, as if listed a
// moment later: a failure made of nothing but "Cannot stat: No such file or directory" lines
// is a success, those lines staying on the error output for the log. tar's archive goes
// straight out (fd 3); its error output goes through the loop, followed by its status.
const char* const kTarList =
    "{ { tar cf - --null --no-recursion -T - 2>&1 >&3 3>&-; echo \"$?\"; } | {\n"
    "held= line= gone=0 other=0 tail=\n"
    "while IFS= read -r next; do\n"
    "  if [ -n \"$held\" ]; then\n"
    "    case $line in\n"
    "      'tar: Exiting with failure status due to previous errors') tail=$line ;;\n"
    "      'tar: '*': Cannot stat: No such file or directory') gone=$((gone+1)); printf '%s\\n' \"$line\" >&2 ;;\n"
    "      *) other=$((other+1)); printf '%s\\n' \"$line\" >&2 ;;\n"
    "    esac\n"
    "  fi\n"
    "  line=$next held=1\n"
    "done\n"
    "if [ \"$line\" = 2 ] && [ \"$gone\" -gt 0 ] && [ \"$other\" = 0 ]; then exit 0; fi\n"
    "[ -z \"$tail\" ] || printf '%s\\n' \"$tail\" >&2\n"
    "exit \"$line\"\n"
    "}; } 3>&1";

std::vector<std::string> sh(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// A reader's script, run in the directory "$1"; `before` runs before it enters it.
std::vector<std::string> bash(const std::string& script, const std::vector<std::string>& args,
                              const std::string& before = "") {
    std::vector<std::string> argv{"/bin/bash", "-c", kStrictBash + before + kEnterFolder + script, "bash"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The value of a string of decimal digits; false when it is empty, holds anything else, or
// does not fit in 64 bits.
bool parseSeconds(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    uint64_t result = 0;
    for (unsigned char c : text) {
        if (!std::isdigit(c)) return false;
        const uint64_t digit = c - '0';
        if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// A call's folder inside the listing folder: a name of the library's own making.
void checkCall(const std::string& call) {
    if (call.empty() || call.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz.") != std::string::npos ||
        call[0] == '.')
        throw std::invalid_argument("no listing call name: '" + call + "'");
}

// The name a kept listing goes by: lower-case hex digits.
void checkKept(const std::string& kept) {
    if (kept.empty() || kept.find_first_not_of("0123456789abcdef") != std::string::npos)
        throw std::invalid_argument("no kept listing's name: '" + kept + "'");
}

}  // namespace

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return quoted;
}

bool isEpochSeconds(const std::string& text) {
    uint64_t ignored;
    return parseSeconds(text, ignored);
}

std::vector<std::string> readFile(const std::string& path) { return sh("cat -- \"$1\"", {path}); }

std::vector<std::string> readDevice(const std::string& device) { return sh("dd if=\"$1\" bs=1M", {device}); }

uint64_t secondsAhead(const std::string& afterDate, uint64_t callerNow) {
    uint64_t seconds = 0;
    if (!parseSeconds(afterDate, seconds) || seconds <= callerNow) return 0;
    return seconds - callerNow;
}

std::vector<std::string> readClock() { return {"/bin/bash", "-c", "printf '%(%s)T\\n' -1"}; }

std::vector<std::string> readTree(const std::string& directory, const std::string& afterDate, uint64_t callerNow,
                                  uint64_t podNow, const std::string& listing) {
    if (afterDate.empty()) {
        return bash(std::string("find . ! -name . -print0 | sort -z | ") + kTarList, {directory});
    }
    uint64_t seconds = 0;
    if (!parseSeconds(afterDate, seconds))
        throw std::invalid_argument("the after date must be seconds since the epoch, not '" + afterDate + "'");
    if (callerNow == 0) callerNow = static_cast<uint64_t>(std::time(nullptr));
    // A read from a time still to come would leave out what changes until then.
    if (const uint64_t ahead = secondsAhead(afterDate, callerNow))
        throw std::invalid_argument("the after date " + afterDate + " lies " + std::to_string(ahead) +
                                    " s ahead of the caller's clock");
    if (listing != kNewestListing) checkKept(listing);
    // A pod ahead of the caller moves nothing; capped so, the pod's time stays within the
    // caller's, which the shell's arithmetic holds whenever the caller's does.
    podNow = std::min(podNow, callerNow);
    // New entries are those missing from the earlier listing; changed ones are found by
    // their modification or status-change time, against a threshold one second before the
    // after date ("$6"), so that nothing changed within that second is missed. The after date
    // is a time of the caller's clock ("$4" is the caller's now) and file times are the pod's:
    // the threshold goes back by as much as the pod's clock ("$5", read before the caller's;
    // 0: now) is behind, never forward, so that skew makes the archive larger, never shorter;
    // beyond what the shell's arithmetic holds, everything is taken. The entries the comparison
    // named as having replaced a folder are taken whatever their times, since the restore
    // deletes what they replaced; one that is a folder again comes with all it holds. All go
    // into one archive, so that a plain extraction applies all of it. The earlier listing is
    // the one the chain's comparison kept in the listing folder "$2" under the name "$3": its
    // names, an empty record, then the entries it named as replaced. For "newest" it is the
    // kept listing last written, or the single one that older versions kept. The read marks
    // the listing it takes as used, before it reads it, by taking its owner's write permission
    // away: the next comparison removes it unless a comparison has kept it anew since.
    std::string script =
        "if [ \"$3\" = " + std::string(kNewestListing) + " ]; then\n"
        "  k=\n"
        "  if [ ! -L \"$2\" ] && [ -d \"$2\" ] && [ -O \"$2\" ]; then\n"
        "    k=$(ls -t -- \"$2\" | grep -x -E 'earlier(\\.[0-9a-f]+)?') || k=\n"
        "    k=${k%%[!0-9a-z.]*}\n"
        "  fi\n"
        "  [ -n \"$k\" ] || { echo \"no earlier listing in $2\" >&2; exit 2; }\n"
        "  k=$2/$k\n"
        "else\n"
        "  k=$2/earlier.$3\n"
        "fi\n"
        "if [ -L \"$2\" ] || [ ! -d \"$2\" ] || [ ! -O \"$2\" ] || [ ! -f \"$k\" ]; then\n"
        "  echo \"no earlier listing at $k\" >&2; exit 2\n"
        "fi\n"
        "if [ \"$5\" = 0 ]; then printf -v at '%(%s)T' -1 || exit; else at=$5; fi\n"
        "since=$6\n"
        "if [ ${#4} -gt 18 ]; then\n"
        "  since=0\n"
        "else\n"
        "  behind=$(($4 - at))\n"
        "  [ \"$behind\" -le 0 ] || since=$((since - behind))\n"
        "fi\n"
        "[ \"$since\" -ge 0 ] || since=0\n"
        "t=$(mktemp -d) || exit\n"
        "trap 'rm -rf -- \"$t\"' EXIT\n"
        "chmod u-w -- \"$k\" 2>/dev/null || :\n"
        "sed -z -n '/^$/q;p' \"$k\" > \"$t/earlier\" || exit\n"
        "sed -z '0,/^$/d' \"$k\" > \"$t/replaced\" || exit\n"
        "find . ! -name . -print0 | sort -z > \"$t/current\" || exit\n"
        "find . ! -name . \\( -newermt \"@$since\" -o -newerct \"@$since\" \\) -print0 > \"$t/changed\" || exit\n"
        "while IFS= read -r -d '' r; do\n"
        "  if [ -d \"$r\" ] && [ ! -L \"$r\" ]; then find \"$r\" -print0 || exit\n"
        "  elif [ -e \"$r\" ] || [ -L \"$r\" ]; then printf '%s\\0' \"$r\"; fi\n"
        "done < \"$t/replaced\" > \"$t/taken\" || exit\n"
        "{ comm -z -13 \"$t/earlier\" \"$t/current\" && cat \"$t/changed\" \"$t/taken\"; } | sort -z -u | " +
        std::string(kTarList);
    const std::string threshold = std::to_string(seconds > 0 ? seconds - 1 : 0);
    return bash(script, {directory, listingFolder(directory), listing, std::to_string(callerNow),
                         std::to_string(podNow), threshold});
}

std::vector<std::string> listTree(const std::string& directory) {
    return bash("find . ! -name . -print0 | sort -z", {directory});
}

std::string listingFolder(const std::string& directory) {
    const std::string digest = sha256Hex(directory, 32);
    if (digest.empty()) throw std::runtime_error("no digest of the directory " + directory);
    return "/tmp/nqk8s-list." + digest;
}

std::vector<std::string> uploadListing(const std::string& directory, const std::string& call) {
    checkCall(call);
    // cat writes into a folder just made for this call: nothing there can be a link.
    return {"/bin/bash", "-c",
            std::string(kListingFolder) +
                "mkdir -m 700 -- \"$1/$2\" || exit\n"
                "cat > \"$1/$2/earlier\" || { rm -rf -- \"$1/$2\"; exit 1; }",
            "bash", listingFolder(directory), call};
}

std::vector<std::string> compareTree(const std::string& directory, const std::string& call, const std::string& kept) {
    checkCall(call);
    checkKept(kept);
    // The call's folder goes however the command ends, also when the directory is missing.
    // The replaced entries: parents in the earlier listing, listed now, and no folder now
    // (find names a link to a folder without following it). The kept listings beyond the
    // newest few go, each chain's own staying while other chains list the same volume;
    // so do those a read has used (no write permission for their owner) since they were kept,
    // and the single listing that older versions kept. A used listing goes by being moved into
    // the call's folder first: one that another comparison kept anew in the meantime (the same
    // names, a chain listing against the same listing again) comes back, unless a newer copy
    // took its place.
    const std::string before = "c=$2/$3\ntrap 'rm -rf -- \"$c\"' EXIT\n";
    const std::string script =
        "if [ -L \"$2\" ] || [ ! -d \"$2\" ] || [ ! -O \"$2\" ] || [ ! -f \"$c/earlier\" ]; then\n"
        "  echo \"no earlier listing at $c/earlier\" >&2; exit 2\n"
        "fi\n"
        "sort -z -u \"$c/earlier\" > \"$c/sorted\" || exit\n"
        "find . ! -name . -print0 | sort -z > \"$c/current\" || exit\n"
        "find . ! -name . -type d -print0 | sort -z > \"$c/folders\" || exit\n"
        "sed -z -n 's|^\\(\\./.*\\)/[^/]*$|\\1|p' \"$c/sorted\" | sort -z -u > \"$c/held\" || exit\n"
        "comm -z -12 \"$c/held\" \"$c/current\" | comm -z -23 - \"$c/folders\" > \"$c/replaced\" || exit\n"
        "comm -z \"$c/sorted\" \"$c/current\" || exit\n"
        "printf '\\0' && cat \"$c/replaced\" || exit\n"
        "{ cat \"$c/sorted\" && printf '\\0' && cat \"$c/replaced\"; } > \"$c/kept\" || exit\n"
        "mv -f -- \"$c/kept\" \"$2/earlier.$4\" || exit\n"
        "rm -f -- \"$2/earlier\"\n"
        "used() { [ -n \"$(find \"$1\" -prune -type f ! -perm -200 2>/dev/null)\" ]; }\n"
        "for f in \"$2\"/earlier.*; do\n"
        "  n=${f##*/}\n"
        "  [ \"$n\" != \"earlier.$4\" ] && used \"$f\" || continue\n"
        "  mv -f -- \"$f\" \"$c/$n\" 2>/dev/null || continue\n"
        "  used \"$c/$n\" || ln -- \"$c/$n\" \"$f\" 2>/dev/null || :\n"
        "done\n"
        "ls -t -- \"$2\" | grep -x 'earlier\\.[0-9a-f]*' | tail -n +" + std::to_string(kKeptListings + 1) +
        " | while IFS= read -r old; do rm -f -- \"$2/$old\"; done || :";
    return bash(script, {directory, listingFolder(directory), call, kept}, before);
}

std::vector<std::string> removeListingCall(const std::string& directory, const std::string& call) {
    checkCall(call);
    return {"/bin/bash", "-c",
            "if [ -L \"$1\" ] || [ ! -d \"$1\" ] || [ ! -O \"$1\" ]; then exit 0; fi\nrm -rf -- \"$1/$2\"", "bash",
            listingFolder(directory), call};
}

std::string listingLine(const std::string& name) {
    if (name.find('\n') == std::string::npos) return name;
    std::string line = "\"";
    for (char c : name) {
        if (c == '\\' || c == '"')
            line += std::string("\\") + c;
        else if (c == '\n')
            line += "\\n";
        else
            line += c;
    }
    return line + "\"";
}

bool listedName(const std::string& line, std::string& name) {
    std::string decoded;
    if (!line.empty() && line[0] == '"') {
        if (line.size() < 2 || line.back() != '"') return false;
        for (size_t i = 1; i + 1 < line.size(); ++i) {
            char c = line[i];
            if (c == '"') return false;
            if (c == '\\') {
                if (i + 2 >= line.size()) return false;
                c = line[++i];
                if (c == 'n')
                    c = '\n';
                else if (c != '\\' && c != '"')
                    return false;
            }
            decoded += c;
        }
    } else {
        decoded = line;
    }
    // "./" and then names, none empty, "." or "..": an entry below the folder, never the
    // folder itself or anything outside it.
    if (decoded.compare(0, 2, "./") != 0) return false;
    for (size_t from = 2;;) {
        const size_t end = decoded.find('/', from);
        const std::string part = decoded.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string::npos) break;
        from = end + 1;
    }
    name = decoded;
    return true;
}

std::vector<std::string> writeDevice(const std::string& device) {
    return sh("dd of=\"$1\" bs=1M conv=fsync", {device});
}

std::vector<std::string> writeBlockDevice(const std::string& device) {
    // dd would make a regular file of a missing path and write any file it finds, and
    // report success. A device is a block special file, or a file that answers the block
    // size query as one (a device presented through FUSE).
    return sh("if [ ! -b \"$1\" ] && ! blockdev --getsize64 \"$1\" >/dev/null 2>&1; then\n"
              "  echo \"$1 is not a block device\" >&2; exit 1\n"
              "fi\n"
              "dd of=\"$1\" bs=1M conv=fsync,nocreat",
              {device});
}

std::vector<std::string> writeTree(const std::string& directory) { return sh("tar xf - -C \"$1\"", {directory}); }

std::vector<std::string> withFramedInput(const std::vector<std::string>& command) {
    // command is one of the sh forms above: "sh", "-c", script, "sh", arguments...
    if (command.size() < 3 || command[1] != "-c")
        throw std::invalid_argument("framed input wraps a script command (sh -c script ...)");
    std::vector<std::string> framed = command;
    framed[2] =
        "while IFS= read -r n && [ \"$n\" -gt 0 ]; do head -c \"$n\" || exit; done | {\n" + command[2] + "\n}";
    return framed;
}

std::vector<std::string> freeze(const std::string& mountPath) {
    return sh("fsfreeze --freeze -- \"$1\"", {mountPath});
}

std::vector<std::string> unfreeze(const std::string& mountPath) {
    return sh("fsfreeze --unfreeze -- \"$1\"", {mountPath});
}

const char* const kShellReport = "\033]7770;";

namespace {

// The watcher, "$1" the shell's pid and "$2" the tag; one line, as it is typed. Every 50 ms
// while the foreground job is busy or for a second after a change (so that lines typed one
// after another find the wait at their prompt reported soon), else every 200 ms, it looks
// up the terminal's foreground process group in the shell's /proc/<pid>/stat (the shell's
// own group too: a shell in its builtin read waits for the terminal as a program does)
// and, for each sleeping member, what it sleeps in: /proc/<pid>/syscall gives a read (or
// readv) of a descriptor that is the terminal, or a select whose highest descriptor is
// (readline waits so); poll and anything else are busy, since a database client waits for
// its server in poll. Without a syscall view (an architecture not listed, or no
// permission), wchan's tty wait is all there is: "U". The voluntary context switches of the
// members make the key, so a job that read a line and waits again reports anew. Reports go
// out on change only.
const char* const kWatcher =
    "trap '' TTOU INT QUIT TSTP;s=$1;t=$2;T=/proc/$s/fd/0;"
    "r() { printf '\\033]7770;%s;%s\\007' \"$t\" \"$1\"; };"
    "[ -r /proc/$s/stat ]||{ r H\\;none;exit 0; };r H\\;ok;"
    "a=;read -r a </proc/sys/kernel/arch||a=$(uname -m);"
    "case $a in x86_64)R=' 0 19 ';S=' 23 270 ';;aarch64|arm64|riscv64|loongarch64)R=' 63 65 ';S=' 72 ';;"
    "*)R=;S=;;esac;"
    "l=;u=0;while kill -0 $s;do w=S;k=;q=;read -r x </proc/$s/stat||break;x=${x##*) };set -- $x;g=$6;"
    "if [ \"$g\" -gt 0 ];then [ \"$g\" = \"$3\" ]||w=B;k=$g;"
    "for d in /proc/[1-9]*;do read -r x <$d/stat||continue;x=${x##*) };set -- $x;[ \"$3\" = \"$g\" ]||continue;"
    "z=$1;v=;while read -r n m;do [ \"$n\" = voluntary_ctxt_switches: ]&&v=$m;done <$d/status;k=$k.$v;"
    "[ \"$z\" = S ]||continue;c=;read -r c <$d/syscall;set -- $c x;"
    "case \" $R$S \" in *\" $1 \"*)f=$(($2));case $S in *\" $1 \"*)f=$((f-1));;esac;"
    "[ $d/fd/$f -ef $T ]&&w=W&&q=${d#/proc/};;"
    "*)[ \"$1\" = x ]||[ -z \"$R\" ]||continue;c=;read -r c <$d/wchan;"
    "case $c in wait_woken|n_tty_read)[ $w = W ]||{ w=U;q=${d#/proc/}; };;esac;;esac;done;fi;"
    "case $w in [WU])m=\"$w;$k;$q\";;*)m=$w;;esac;[ \"$m\" = \"$l\" ]||{ r \"$m\";u=20; };l=$m;"
    "if [ $w = B ]||[ $u -gt 0 ];then u=$((u-1));sleep 0.05||sleep 1;else sleep 0.2||sleep 1;fi;done";

}  // namespace

std::string shellSetup(const std::string& tag) {
    const std::string report = std::string("\\033]7770;") + tag + ";";
    // The prompts are made with printf, so that the typed line holds no control character;
    // "$?" and "$$" stay for the shell to expand at each prompt.
    return "stty -echo 2>/dev/null; printf '" + report + "E;%s\\007' $?; set -m 2>/dev/null; "
           "PS1=\"$(printf '" + report + "P;')\\$?;\\$\\$$(printf '\\007')\"; "
           "PS2=\"$(printf '" + report + "C\\007')\"; export PS1 PS2; "
           "(sh -c " + shellQuote(kWatcher) + " nq-watch $$ " + tag + " </dev/null 2>/dev/null &)";
}

}  // namespace commands
}  // namespace client
}  // namespace kubernetes
}  // namespace io
