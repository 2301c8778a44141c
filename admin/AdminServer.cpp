/*
 * Answers the admin interface's HTTP requests. Serve gives the console's paths to WebConsole and
 * the rest to Handle, which lets /health through, then establishes who is asking from a console
 * session or a bearer token, and only then picks the endpoint. Handlers return a Reply, which
 * Serve turns into the response with its headers. They run on request threads; the device list and
 * the sending of frames are reached through OnMainThread, which turns a main thread that is busy
 * or closing into a 503. Commands end in AdminAccess::Command whether they were sent or refused.
 */
#include "admin/AdminServer.h"

#include "admin/HealthRule.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <charconv>
#include <cstring>
#include <regex>
#include <vector>

#include "app/ServerApplication.h"
#include "common/Utf8.h"

namespace {

constexpr std::size_t kMaxFrameData = 65526;  // what one frame can carry
// Beside the settings file: the key that signs the console's sessions, and the sessions
// ended before their time.
constexpr const char* kSessionKeyFile = "console-session.key";
constexpr const char* kLogoutsFile = "console-logouts.txt";

std::string Json(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// The length is passed along, so a zero byte inside the text does not cut it short. Bytes that are
// not valid UTF-8 become replacement characters.
QString Q(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// Handle reads the "error" field back out of this body to log why a command was refused, so the
// field's name must stay the same in both places.
AdminServer::Reply Error(int status, const std::string& text) {
    AdminServer::Reply r;
    r.status = status;
    r.body = Json({{"error", Q(text)}});
    return r;
}

AdminServer::Reply MethodNotAllowed(const std::string& allowed) {
    AdminServer::Reply r = Error(405, "method not allowed here; use " + allowed);
    r.allow = allowed;
    return r;
}

// The size is checked first, so a text shorter than the prefix is no match, and a caller may cut
// the prefix off after a true result.
bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() &&
           ::strncasecmp(s.c_str(), prefix.c_str(), prefix.size()) == 0;
}

}  // namespace

// access_ keeps a reference to the member settings_, not to the parameter, which has been moved
// from by then. settings_ is therefore declared before it.
AdminServer::AdminServer(ServerApplication& app, AdminSettings settings)
    : app_(app),
      settings_(std::move(settings)),
      audit_(app.Home() + AuditLog::kFile),
      access_(
          settings_,
          [&server = app.DM().zrServer()](const std::string& line) {
              server.LogNow(line, clr::Blue);
          },
          [this](const std::string& line) { audit_.Write(line); }),
      metrics_(app.DM().zrServer(), app.Errors()),
      probe_(app.DM().zrServer().DBparams()) {
    std::string note;
    std::string key = ConsoleSessions::LoadKey(app.Home() + kSessionKeyFile, note);
    if (!note.empty()) app.DM().zrServer().Log("Admin :: " + note, clr::Orange);
    console_ = std::make_unique<WebConsole>(
        app, settings_, access_,
        [this](const std::function<void()>& work, HttpResponse& failed) {
            // The work has no result of its own, so it is wrapped to return a default Reply. Its
            // status 200 means the work ran; any other status comes from OnMainThread and is
            // copied for the console to answer with.
            const Reply r = OnMainThread([&] {
                work();
                return Reply{};
            });
            if (r.status == 200) return true;
            failed.status = r.status;
            failed.body = r.body;
            return false;
        },
        std::move(key), app.Home() + kLogoutsFile);
    // metrics_ is constructed while console_ is still null, so it reaches the console through
    // callbacks set here. This happens before Start creates the HTTP server, hence before a
    // request can ask for the metrics.
    metrics_.ConsoleStreams = [this] { return console_->Hub().Streams(); };
    metrics_.ConsoleDeviceLines = [this] { return console_->Hub().KeptDeviceLines(); };
    metrics_.Access = &access_;
    console_->Audit = &audit_;
    metrics_.DatabaseReachable = [this] { return probe_.Reachable(); };
}

AdminServer::~AdminServer() {
    // Ends the request threads while the members they use still exist.
    Stop();
}

bool AdminServer::Start(std::string& error) {
    HttpLimits limits;
    limits.maxBody = kMaxBody;
    // The second callback gives errors raised by the HTTP layer itself the same JSON body as the
    // ones from Handle.
    http_ = std::make_unique<HttpServer>(
        limits, [this](const HttpRequest& request) { return Serve(request); },
        [](int status, const std::string& reason) {
            const Reply r = Error(status, reason);
            HttpResponse out;
            out.status = r.status;
            out.body = r.body;
            return out;
        });
    if (!http_->Start(settings_.address, settings_.port, error)) {
        http_.reset();
        return false;
    }
    // Asked of the server and not of the settings, where port 0 stands for a port that is chosen
    // only on binding.
    port_ = http_->Port();
    return true;
}

void AdminServer::Stop() {
    // Closed before the HTTP server is stopped: stopping waits for the request threads, and one
    // waiting for the main thread could otherwise take up to the 5000 ms bound. The null check
    // below lets the destructor run after an explicit Stop.
    caller_.Close();
    if (http_) http_->Stop();
    http_.reset();
}

// The security headers are added last, to the console's answers and Handle's alike.
HttpResponse AdminServer::Serve(const HttpRequest& request) {
    HttpResponse out;
    if (WebConsole::Owns(request.path)) {
        out = console_->Handle(request);
    } else {
        const Reply r = Handle(request);
        out.status = r.status;
        out.contentType = r.contentType;
        out.body = r.body;
        if (r.challenge)
            out.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"kvt-server\"");
        out.delay = r.delay;
        // Rounded up to whole seconds: 700 ms becomes 1 and 1200 ms becomes 2. Rounded down, 700
        // ms would tell the client to retry after 0 seconds, while it is still being held back.
        if (r.retryAfter.count() > 0)
            out.headers.emplace_back("Retry-After",
                                     std::to_string((r.retryAfter.count() + 999) / 1000));
        if (!r.allow.empty()) out.headers.emplace_back("Allow", r.allow);
    }
    WebConsole::AddSecurityHeaders(out);
    return out;
}

// The order of the checks matters: /health needs no token, so a balancer can ask without one; the
// role is checked only for the commands that send a frame, so a viewer may read the metrics, the
// devices and the traces.
AdminServer::Reply AdminServer::Handle(const HttpRequest& request) {
    const std::string& method = request.method;
    const std::string& path = request.path;
    const std::string& authorization = request.authorization;
    const bool get = method == "GET" || method == "HEAD";
    if (path == "/health") return get ? Health() : MethodNotAllowed("GET");
    if (!settings_.HasTokens())
        return Error(403,
                     "no admin token is set ([Admin] Token or [Admin Tokens] in the settings "
                     "file): only /health is served");
    const std::string bearer = "Bearer ";
    // Without a bearer token, the web console's session serves as well.
    const WebConsole::SessionCheck session =
        authorization.empty() ? console_->SessionAccess(request) : WebConsole::SessionCheck{};
    // These two end the request here instead of going on to the bearer check, whose 401 would hide
    // the real reason. The session's user is known, so the refusal is logged under that name.
    if (session.access == WebConsole::Access::MissingCsrf ||
        session.access == WebConsole::Access::ForeignOrigin) {
        const bool csrf = session.access == WebConsole::Access::MissingCsrf;
        access_.Refusal(session.who.name + " (" + RoleName(session.who.role) + ")", request.peer,
                        csrf ? "csrf" : "origin", method + " " + path);
        return Error(403, csrf ? "the request lacks the console's CSRF token"
                               : "a request from another site's page is not taken");
    }
    AdminIdentity who = session.who;
    // With an Authorization header the session is a default SessionCheck, which must not read as
    // Allowed, or the header's token would go unjudged.
    if (session.access != WebConsole::Access::Allowed) {
        // A request without a bearer token is turned away before Check, so it does not count as a
        // wrong token and starts no back-off.
        if (!StartsWithNoCase(authorization, bearer)) {
            Reply r = Error(401, "this endpoint needs the header Authorization: Bearer <token>");
            r.challenge = true;
            return r;
        }
        // The prefix was matched above, so the text has at least its 7 characters and substr
        // cannot throw. "Bearer abc" leaves "abc".
        const AdminAccess::Verdict v = access_.Check(
            std::string_view(authorization).substr(bearer.size()), request.peer, "bearer");
        // The two refusals use the wait differently: a limited one is answered now and names the
        // wait in Retry-After, a refused one is itself held back for that long.
        if (v.outcome == AdminAccess::Outcome::Limited) {
            Reply r = Error(429,
                            "wrong token, refused at once: another one from this address is "
                            "still being answered, or too many came from all addresses; ask "
                            "again later");
            r.retryAfter = v.wait;
            return r;
        }
        if (v.outcome == AdminAccess::Outcome::Refused) {
            Reply r = Error(401, "wrong token");
            r.challenge = true;
            r.delay = v.wait;
            return r;
        }
        // Check fills who whenever the outcome is Allowed, the only one left here.
        who = *v.who;
    }
    if (path == "/metrics") {
        if (!get) return MethodNotAllowed("GET");
        Reply r;
        r.body = metrics_.Text();
        r.contentType = "text/plain; version=0.0.4; charset=utf-8";
        return r;
    }
    if (path == "/devices") return get ? Devices() : MethodNotAllowed("GET");
    // Static, so the pattern is compiled once. For /devices/12/block the groups are "12" and
    // "block". The first group takes any text without a slash; whether it is a device identifier
    // is checked further on.
    static const std::regex command(R"(/devices/([^/]+)/(block|unblock|message|trace))");
    std::smatch m;
    if (std::regex_match(path, m, command)) {
        if (m[2] == "trace") {
            if (!get) return MethodNotAllowed("GET");
            const auto id = ParseDeviceId(m[1].str());
            if (!id)
                return Error(404, "unknown device " + m[1].str() + ": not a device identifier");
            const HttpResponse trace = console_->Trace(*id);
            Reply r;
            r.body = trace.body;
            return r;
        }
        if (method != "POST") return MethodNotAllowed("POST");
        const std::string what = m[2].str();
        // Refused before the body is looked at. This is the one 403 passed to
        // AdminAccess::Command, which counts each 403 as a refusal for the role; a 403 returned by
        // DeviceCommand would be counted there as well.
        if (!who.MayCommand()) {
            const Reply r =
                Error(403, "the role viewer may not send commands; an operator's token may");
            access_.Command(who, request.peer, what, m[1].str(), r.status, "(viewer)");
            return r;
        }
        std::string detail;
        const Reply r = DeviceCommand(m[1].str(), what, request.body, detail);
        // The reason is taken from the error body and put after what DeviceCommand has noted, as
        // in "M" "hello" (device 12 has no connected terminal).
        if (r.status != 200) {
            const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.body));
            detail += (detail.empty() ? "" : " ") +
                      ("(" + doc.object().value("error").toString().toStdString() + ")");
        }
        access_.Command(who, request.peer, what, m[1].str(), r.status, detail);
        return r;
    }
    return Error(404, "no such endpoint: " + path);
}

// The work writes to reply and to its callers' locals by reference, so Call must not run it any
// more once it has returned NotStarted or Closed.
AdminServer::Reply AdminServer::OnMainThread(const std::function<Reply()>& work) {
    Reply reply;
    switch (caller_.Call([&] { reply = work(); }, kMainThreadBound)) {
        case MainThreadCaller::Result::Done:
            return reply;
        case MainThreadCaller::Result::NotStarted:
            return Error(503, "the server's main thread did not take the request up within " +
                                  std::to_string(kMainThreadBound.count()) + " ms");
        case MainThreadCaller::Result::Closed:
            break;
    }
    return Error(503, "the server is shutting down");
}

// Does not go through OnMainThread, so a busy main thread does not by itself make the node report
// 503.
AdminServer::Reply AdminServer::Health() {
    TzrTCPServer& server = app_.DM().zrServer();
    const bool listening = server.ServerOnline();
    const bool database = probe_.Reachable();
    const TClusterNode* cluster = server.Cluster();
    // A node that may not register terminals is out of the balancer's rotation.
    const bool lease = !cluster || cluster->MayRegister();
    // So is one whose database answers, but too slowly for its terminals: a node only when
    // it is much slower than its live peers (see TooSlowForTheBalancer).
    const long long waitMs = server.DbWaits().P99().count();
    // Stays empty outside a cluster, which tells the rule that there are no peers to compare with.
    std::optional<std::vector<long long>> peers;
    if (cluster) peers = cluster->PeerWaits();
    const bool prompt = !TooSlowForTheBalancer(waitMs, settings_.healthDbWaitMs, peers);
    Reply r;
    // One failed condition is enough for 503. The body carries the separate values, so the reader
    // can see which one it was.
    r.status = listening && database && lease && prompt ? 200 : 503;
    QJsonObject body{{"status", r.status == 200 ? "ok" : "unavailable"},
                     {"listening", listening},
                     {"database", database},
                     {"databaseWaitP99Ms", waitMs},
                     {"databaseWaitLimitMs", settings_.healthDbWaitMs},
                     {"terminals", int(server.CountConnection())}};
    if (cluster) {
        body.insert("node", Q(cluster->Node()));
        body.insert("incarnation", Q(cluster->Self().id));
        body.insert("lease", TClusterNode::LeaseName(cluster->State()));
        body.insert("leaseAgeSeconds", cluster->SecondsSinceRenewal());
        body.insert("leaseSeconds", cluster->LeaseSeconds());
        QJsonArray peerWaits;
        // peers was filled under the same condition, a non-null cluster, so it has a value here.
        for (const long long ms : *peers) peerWaits.append(double(ms));
        body.insert("peerDatabaseWaitP99Ms", peerWaits);
    }
    r.body = Json(body);
    return r;
}

AdminServer::Reply AdminServer::Devices() {
    // The main thread only copies the rows; the JSON is made here, off the main thread.
    std::vector<ConsoleHub::RowCopy> rows;
    // rows is filled by reference on the main thread and read here only after the call has
    // reported success.
    Reply copied = OnMainThread([&] {
        const DeviceListModel& list = app_.Devices;
        rows.reserve(std::size_t(list.RowCount()));
        for (int i = 0; i < list.RowCount(); ++i)
            rows.push_back(ConsoleHub::Copy(list, list.Row(i)));
        return Reply{};
    });
    if (copied.status != 200) return copied;
    QJsonArray array;
    for (const ConsoleHub::RowCopy& row : rows) {
        const auto text = [&](DeviceColumn c) { return Q(row.texts[std::size_t(c)]); };
        // An identifier that reads as a whole number goes out as a JSON number, any other as text:
        // "12" becomes 12, "A7" stays "A7".
        bool numeric = false;
        const int id = text(DeviceColumn::Id).toInt(&numeric);
        array.append(
            QJsonObject{{"id", numeric ? QJsonValue(id) : QJsonValue(text(DeviceColumn::Id))},
                        {"alias", text(DeviceColumn::Alias)},
                        {"pripojit", text(DeviceColumn::Connect)},
                        {"odstaveno", text(DeviceColumn::OutOfService)},
                        {"type", text(DeviceColumn::Type)},
                        {"connected", row.connected},
                        {"blocked", row.blocked},
                        {"state", text(DeviceColumn::State)},
                        {"info", text(DeviceColumn::Info)},
                        {"address", text(DeviceColumn::Address)}});
    }
    Reply r;
    QJsonObject body{{"devices", array}};
    if (const TClusterNode* cluster = app_.DM().zrServer().Cluster())
        body.insert("node", Q(cluster->Node()));
    r.body = Json(body);
    return r;
}

AdminServer::Reply AdminServer::DeviceCommand(const std::string& idText, const std::string& command,
                                              const std::string& body, std::string& detail) {
    unsigned id = 0;
    const auto parsed = std::from_chars(idText.data(), idText.data() + idText.size(), id);
    // The digits must make up the whole text: "12a" stops early, "-1" and an empty text do not
    // parse, and 70000 parses but is above 65535. All of them get the same 404.
    if (parsed.ec != std::errc() || parsed.ptr != idText.data() + idText.size() || id > 65535)
        return Error(404, "unknown device " + idText + ": not a device identifier");
    // Anything but block starts out as BF; a message replaces both the command and the text below.
    // Block and unblock send the same text.
    std::string cmd = command == "block" ? "BT" : "BF";
    std::string data = "Server block device";
    if (command == "message") {
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body), &err);
        if (err.error != QJsonParseError::NoError)
            return Error(400, "malformed JSON: " + err.errorString().toStdString());
        if (!doc.isObject())
            return Error(400, "the body must be a JSON object {\"cmd\", \"data\"}");
        const QJsonObject o = doc.object();
        const QJsonValue c = o.value("cmd");
        const QJsonValue d = o.value("data");
        // Either key may be missing: the command is then M and the text empty. A number or null is
        // refused, not converted.
        if (!(c.isString() || c.isUndefined()) || !(d.isString() || d.isUndefined()))
            return Error(400, "\"cmd\" and \"data\" must be strings");
        const QString qcmd = c.isString() ? c.toString() : QStringLiteral("M");
        // Counts UTF-16 units; the ASCII check that follows makes these equal to the bytes sent.
        if (qcmd.size() > 2) return Error(400, "\"cmd\" has at most 2 characters");
        // A frame's command is two bytes of ASCII: anything else would reach the terminal
        // as other characters than the ones sent.
        for (const QChar ch : qcmd)
            if (ch.unicode() < 0x20 || ch.unicode() > 0x7e)
                return Error(400, "\"cmd\" must be printable ASCII characters");
        cmd = qcmd.toStdString();
        data = d.toString().toStdString();
        // The message's text too, for the audit trail (its first 256 characters). Raw: the
        // log and the trail escape the whole line once.
        detail = "\"" + cmd + "\" \"" + utf8::Prefix(data, 256) + "\"";
        // Measured after the conversion to UTF-8, since accented letters take more than one byte.
        // The detail is already set, so a message that is too long still shows up in the trail.
        if (data.size() > kMaxFrameData)
            return Error(400, "\"data\" is longer than a frame can carry (" +
                                  std::to_string(kMaxFrameData) + " bytes of UTF-8)");
    }
    // Written anew from the number, so "007" looks for device "7".
    const std::string device = std::to_string(id);
    // The lookup, the sending and the note run as one piece of work on the main thread. An unknown
    // device gives 404, a known one without a terminal 409.
    return OnMainThread([&] {
        const DeviceRowRef row = app_.Devices.FindFirstById(device);
        if (!row) return Error(404, "unknown device " + device + ": not in the device list");
        // Read once, under the list's lock: connection threads bind and unbind rows.
        const std::uint64_t bound = app_.Devices.BoundContext(row);
        if (bound == 0) return Error(409, "device " + device + " has no connected terminal");
        try {
            // Both calls get the context read above, so the note belongs to the connection the
            // frame was sent on even if the row is bound anew in between. A throwing SendMsg skips
            // the note.
            app_.DM().zrServer().SendMsg(bound, data, cmd);
            app_.Devices.NoteCommandSent(row, bound, cmd);
        } catch (const std::exception& e) {
            // As the window's command: the failure goes to the error log.
            app_.HandleException(">AdminServer", e);
            return Error(409, "device " + device + ": the frame was not sent: " + e.what());
        }
        Reply r;
        r.body = Json({{"device", int(id)}, {"cmd", Q(cmd)}, {"data", Q(data)}, {"sent", true}});
        return r;
    });
}
