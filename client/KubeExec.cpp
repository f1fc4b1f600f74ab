/*
 * Implements both sides of running a command in a pod over the exec sub-resource. K8sWSListener
 * receives each socket message, reads its first byte as the channel, and routes the rest. Output
 * goes to the response slot, error output also goes to a bounded buffer, and a status message
 * becomes the exit code. The response slot, status and close details are shared across threads
 * under m_lock, and resp blocks on m_responseReady until first output or close fills the slot.
 * K8sExec builds the percent-encoded request path and hands the command's description to the
 * listener as its context before connecting, so every failure text names the pod and command.
 */
#include "client/KubeExec.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include <cpprest/json.h>

#include "client/PodCommands.h"

namespace io {
namespace kubernetes {
namespace client {

namespace {
// Enough of the error output to explain a failure.
constexpr size_t kErrorOutputKept = 4096;
}  // namespace

K8sWSListener::K8sWSListener() = default;
K8sWSListener::~K8sWSListener() = default;

void K8sWSListener::open(const std::string& protocol) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_protocol = protocol;
}

void K8sWSListener::handleMessage(const char* data, size_t size) {
    // An empty message, or one holding only the channel byte, carries no payload and is dropped.
    if (size <= 1) return;
    const unsigned char channel = static_cast<unsigned char>(data[0]);
    const char* payload = data + 1;
    const size_t length = size - 1;
    switch (channel) {
        case StdOut:
            bytesMessage(payload, length);
            // Output only moves the code from -1 to 0; a later status message overwrites it with
            // the real exit code.
            errorCode = 0;
            break;
        case StdErr:
            {
                std::lock_guard<std::mutex> lock(m_lock);
                // At most kErrorOutputKept bytes are kept: with 4000 stored and 200 arriving, only
                // 96 are appended, and later error output is not stored at all.
                if (m_errorOutput.size() < kErrorOutputKept)
                    m_errorOutput.append(payload, std::min(length, kErrorOutputKept - m_errorOutput.size()));
            }
            // Error output is also passed on as a response candidate, so whichever channel speaks
            // first fills the response.
            textMessage(payload, length);
            errorCode = 0;
            break;
        case Status: {
            std::string text(payload, length);
            // The exit code comes from parseExitCode, while the message is parsed separately so
            // that a non-JSON status still leaves a readable hint.
            int code = parseExitCode(text);
            std::string message;
            try {
                auto status = web::json::value::parse(text);
                if (status.has_string_field("message")) message = status.at("message").as_string();
            } catch (...) {
                // An unparsable status keeps its first 256 characters as the message.
                message = text.substr(0, 256);
            }
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_statusReceived = true;
                m_statusSuccess = code == 0;
                m_statusCode = code;
                m_statusMessage = message;
            }
            errorCode = code;
            break;
        }
        default:
            break;
    }
}

void K8sWSListener::bytesMessage(const char* data, size_t size) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Only the first output after construction or reset fills the response; later messages are
    // dropped here.
    if (!m_responseOpen) return;
    m_responseBuffer.assign(data, size);
    m_responseOpen = false;
    m_responseReady.notify_all();
}

// The qualified call skips virtual dispatch, so a subclass overriding bytesMessage does not
// receive text messages through this path.
void K8sWSListener::textMessage(const char* data, size_t size) { K8sWSListener::bytesMessage(data, size); }

void K8sWSListener::close(int, const std::string& reason, const std::error_code& error) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_closed = true;
    m_closeReason = reason;
    m_closeError = error;
    // If no output came, the close reason becomes the response, so resp does not wait forever.
    if (m_responseOpen) {
        m_responseBuffer += reason;
        m_responseOpen = false;
    }
    // A connection that closes without a status leaves the result unknown, even after output set
    // the code to 0.
    if (!m_statusReceived) errorCode = -1;
    m_responseReady.notify_all();
}

int K8sWSListener::parseExitCode(const std::string& payload) {
    if (payload.empty()) return 0;
    try {
        auto status = web::json::value::parse(payload);
        if (!status.is_object()) return 1;
        if (status.has_string_field("status") && status.at("status").as_string() == "Success") return 0;
        if (status.has_string_field("reason") && status.at("reason").as_string() == "NonZeroExitCode" &&
            status.has_object_field("details")) {
            const auto& details = status.at("details");
            if (details.has_array_field("causes")) {
                for (const auto& cause : details.at("causes").as_array()) {
                    if (!cause.is_object() || !cause.has_string_field("reason") ||
                        cause.at("reason").as_string() != "ExitCode")
                        continue;
                    std::string message = cause.has_string_field("message") ? cause.at("message").as_string() : "";
                    int code = 0;
                    // Reads the leading digits of the cause's message: "137" gives 137, while
                    // "abc" gives 0, which is then reported as 1.
                    for (char c : message) {
                        if (!std::isdigit(static_cast<unsigned char>(c))) break;
                        code = code * 10 + (c - '0');
                        // The check stops the loop at no more than 10000009, which keeps the value
                        // inside an int.
                        if (code > 1000000) break;
                    }
                    // A failure is never reported as success.
                    return code == 0 ? 1 : code;
                }
            }
            // A NonZeroExitCode failure without an ExitCode cause still counts as a failure.
            return 1;
        }
        return 1;
    } catch (...) {
        return 1;
    }
}

std::string K8sWSListener::resp() {
    std::unique_lock<std::mutex> lock(m_lock);
    // Returns at once when the slot is already filled or the connection has closed, because reset
    // leaves the slot shut after a close.
    m_responseReady.wait(lock, [this] { return !m_responseOpen; });
    response = m_responseBuffer;
    return response;
}

void K8sWSListener::reset() {
    std::lock_guard<std::mutex> lock(m_lock);
    errorCode = -1;
    response.clear();
    m_responseBuffer.clear();
    // Reopening after close would make resp wait for a notification that never comes.
    m_responseOpen = !m_closed;
}

void K8sWSListener::setResponse(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_responseBuffer = text;
    // Replaces any first output already stored.
    m_responseOpen = false;
    m_responseReady.notify_all();
}

bool K8sWSListener::statusReceived() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_statusReceived;
}

int K8sWSListener::exitStatus() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_statusReceived ? m_statusCode : -1;
}

bool K8sWSListener::succeeded() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_statusReceived && m_statusSuccess;
}

bool K8sWSListener::isClosed() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_closed;
}

std::string K8sWSListener::protocol() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_protocol;
}

std::string K8sWSListener::failureText() const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string text;
    if (m_statusReceived) {
        // A successful command has no failure text.
        if (m_statusSuccess) return "";
        text = "the command failed with exit status " + std::to_string(m_statusCode);
        if (!m_statusMessage.empty()) text += " (" + m_statusMessage + ")";
    } else if (m_closed) {
        text = "the connection ended before the command's status arrived";
        // The reason says more than the error's category (why the connection was given up).
        if (!m_closeReason.empty()) text += " (" + m_closeReason + ")";
        else if (m_closeError) text += " (" + m_closeError.message() + ")";
    } else {
        text = "the command has not ended";
    }
    // Error output is appended in every case, for example "...exit status 2 (message): ls: cannot
    // access".
    if (!m_errorOutput.empty()) text += ": " + m_errorOutput;
    return m_context.empty() ? text : m_context + ": " + text;
}

std::string K8sWSListener::errorOutput() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_errorOutput;
}

void K8sWSListener::setContext(const std::string& context) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_context = context;
}

std::string K8sWSListener::context() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_context;
}

K8sExec::K8sExec(std::shared_ptr<api::ApiClient> client, std::shared_ptr<K8sWSListener> listener)
    : ws(client, listener), apiClient(std::move(client)), listener(std::move(listener)) {}

K8sExec::~K8sExec() {
    if (ws.connected()) {
        ws.close();
        ws.waitForClose();
    }
}

// Encodes byte by byte: "a b/c" becomes "a%20b%2Fc", and each byte of a multi-byte character gets
// its own %XX.
std::string K8sExec::encode(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string K8sExec::describe(const std::string& ns, const std::string& pod, const std::string& container,
                              const std::vector<std::string>& command) {
    // Scripts are long: each argument is cut short, with its line ends shown as "; ".
    constexpr size_t kArgumentShown = 60;
    std::string text = "pod " + ns + "/" + pod;
    if (!container.empty()) text += " container " + container;
    text += ", command";
    for (const auto& argument : command) {
        std::string shown;
        for (char c : argument) shown += c == '\n' ? std::string("; ") : std::string(1, c);
        // A long argument becomes its first 57 characters plus "...", 60 in total.
        if (shown.size() > kArgumentShown) shown = shown.substr(0, kArgumentShown - 3) + "...";
        const bool plain = !shown.empty() && std::all_of(shown.begin(), shown.end(), [](unsigned char c) {
            // The c != 0 test is needed because strchr matches the terminating nul, which would
            // otherwise count a zero byte as plain.
            return std::isalnum(c) || (c != 0 && std::strchr("_-./:=@%+,", c) != nullptr);
        });
        // Arguments that are empty or hold other characters are shown through
        // commands::shellQuote.
        text += " " + (plain ? shown : commands::shellQuote(shown));
    }
    return text;
}

std::string K8sExec::makePath(const std::string& ns, const std::string& pod, const std::vector<std::string>& command,
                              const std::string& container, bool stdin, bool tty) {
    // Every parameter is added with a leading "&", so the query starts with "?&".
    std::string path = "/api/v1/namespaces/" + encode(ns) + "/pods/" + encode(pod) + "/exec?";
    if (!container.empty()) path += "&container=" + encode(container);
    path += std::string("&stdin=") + (stdin ? "true" : "false");
    path += "&stdout=true&stderr=true";
    path += std::string("&tty=") + (tty ? "true" : "false");
    // Each argument becomes its own command parameter, in order.
    for (const auto& argument : command) path += "&command=" + encode(argument);
    return path;
}

void K8sExec::exec(const std::string& ns, const std::string& pod, const std::vector<std::string>& command,
                   const std::string& container, bool stdin, bool tty) {
    asyncexec(ns, pod, command, container, stdin, tty);
    // Blocks until the connection ends, either normally or when the idle limit gives it up.
    ws.waitForClose();
}

void K8sExec::asyncexec(const std::string& ns, const std::string& pod, const std::vector<std::string>& command,
                        const std::string& container, bool stdin, bool tty) {
    const std::string description = describe(ns, pod, container, command);
    ws.setDescription(description);
    // The context is set before connecting, so a close during connect already names the command.
    listener->setContext(description);
    ws.connect(apiClient, makePath(ns, pod, command, container, stdin, tty), "GET");
}

}  // namespace client
}  // namespace kubernetes
}  // namespace io
