/*
 * Answers the HTTP requests of a browser console: the login, the HTML pages, their JSON data and
 * their event streams. Handle serves the assets, the login and the logout first, then finds the
 * session named by the cookie and passes the request to Serve, which picks the answer by path.
 * Login creates the session in sessions_ and sends its cookie, later requests are matched against
 * it, and Logout ends it. DeviceList and Events reach into the running application, so they do
 * that part through onMainThread_. The HTML comes from templates whose placeholders are filled
 * with escaped values.
 */
#include "admin/WebConsole.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cctype>
#include <charconv>

#include "admin/ConsoleAssets.h"
#include "app/DeviceColors.h"
#include "app/ServerApplication.h"

namespace {

std::string Json(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// Leaves contentType alone, unlike Redirect and the HTML answers, so the default of HttpResponse
// has to suit a JSON body.
HttpResponse JsonError(int status, const std::string& text) {
    HttpResponse out;
    out.status = status;
    out.body = Json({{"error", QString::fromStdString(text)}});
    return out;
}

// The Allow header repeats the list in the text, so a caller passes it in header form, such as
// "GET, POST".
HttpResponse NotAllowed(const char* allowed) {
    HttpResponse out = JsonError(405, std::string("method not allowed here; use ") + allowed);
    out.headers.emplace_back("Allow", allowed);
    return out;
}

// Status 303 makes the browser fetch the location with GET even after a POST, so reloading the
// page reached after a login does not send the form again.
HttpResponse Redirect(const std::string& location) {
    HttpResponse out;
    out.status = 303;
    out.contentType = "text/plain; charset=utf-8";
    out.headers.emplace_back("Location", location);
    return out;
}

// Both kinds of quotes are replaced too, so a value can stand inside an HTML attribute. Going
// through the input once keeps the "&" of an inserted entity from being escaped again.
std::string HtmlEscape(const std::string& s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Fills {{NAME}} in a template; every value is escaped for HTML.
std::string Fill(std::string_view templ,
                 const std::vector<std::pair<std::string, std::string>>& values) {
    std::string out(templ);
    for (const auto& [name, value] : values) {
        const std::string key = "{{" + name + "}}";
        const std::string escaped = HtmlEscape(value);
        // The search goes on behind the inserted text. A value that contained its own placeholder
        // would otherwise be found again and replaced without end.
        for (std::size_t at = out.find(key); at != std::string::npos;
             at = out.find(key, at + escaped.size()))
            out.replace(at, key.size(), escaped);
    }
    return out;
}

// An unknown name gives an empty view, so a missing template shows up as an empty page body and
// not as an error.
std::string_view AssetBody(std::string_view name) {
    const ConsoleAsset* a = FindConsoleAsset(name);
    return a ? a->body : std::string_view();
}

// Returns -1 for a character that is no hex digit; UrlDecode tests for that before it does
// arithmetic with the result.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string UrlEncode(std::string_view s) {
    static const char* const digits = "0123456789ABCDEF";
    std::string out;
    for (const char c : s) {
        // Without the cast a byte above 127 could be a negative char, which std::isalnum must not
        // be given and which would spoil the digit indexes. The byte 0x2F ("/") becomes "%2F":
        // 0x2F >> 4 is 2 and 0x2F & 0xF is 15, the digit F.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += digits[u >> 4];
            out += digits[u & 0xF];
        }
    }
    return out;
}

// Decodes form encoding, where "+" is a space. A "%" without two hex digits behind it is kept as
// it stands, so malformed input such as "5%" comes out unchanged instead of failing.
std::string UrlDecode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
                   HexValue(s[i + 2]) >= 0) {
            out += char(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The most lines of the audit trail that one answer carries.
constexpr std::size_t kAuditLines = 500;

// The first column is the kind that Serve passes to Page, and also the name of the page's template
// without ".html". A kind with no row here gets an empty title.
constexpr const char* kPageTitles[][2] = {
    {"devices", "Periferie"}, {"device", "Zařízení"}, {"server", "Informace / Audit"}};

}  // namespace

// The whole text has to be a decimal number from 0 to 65535. "12" gives 12; "12a" stops before the
// end, "70000" is over the limit, and "-1" and the empty text do not parse, so these give nullopt.
// Leading zeros are accepted: "007" is 7.
std::optional<std::uint16_t> ParseDeviceId(const std::string& text) {
    unsigned id = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || id > 65535)
        return std::nullopt;
    return std::uint16_t(id);
}

// Works on a form body and on a query string alike. The first field of that name wins, so
// "a=1&a=2" gives "1" for "a". A missing field, a field without "=" and an empty value all give
// the empty string, and the caller cannot tell them apart.
std::string FormField(const std::string& body, const std::string& name) {
    std::string_view rest = body;
    while (!rest.empty()) {
        const std::size_t end = rest.find('&');
        const std::string_view pair = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // The pair is split at its first "=" before decoding, so an encoded "%3D" or "%26" inside
        // a value does not cut it short. With no "=" the whole pair is the name.
        const std::size_t eq = pair.find('=');
        if (UrlDecode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : UrlDecode(pair.substr(eq + 1));
    }
    return {};
}

// Used wherever a page to return to comes from the request. "/console/device/12" is kept, while
// "/console/device/70000" or an unknown path becomes "/console/".
std::string ConsolePageOrDefault(const std::string& path) {
    // Only a path of ours: never another host ("//host", "/\\host") or a scheme.
    static const std::string kHome = "/console/";
    if (path == "/console/server") return path;
    static constexpr std::string_view kDevice = "/console/device/";
    if (path.rfind(kDevice, 0) == 0 && ParseDeviceId(path.substr(kDevice.size()))) return path;
    return kHome;
}

// The role lookup given to sessions_ holds a reference to the caller's settings, so these must
// outlive this object. hub_ is built from sessions_, so sessions_ has to be declared before it in
// the class: members are initialised in order of declaration, not in the order written here.
WebConsole::WebConsole(ServerApplication& app, const AdminSettings& settings, AdminAccess& access,
                       OnMainThread onMainThread, std::string sessionKey, std::string logoutsPath)
    : app_(app),
      settings_(settings),
      access_(access),
      onMainThread_(std::move(onMainThread)),
      sessions_(std::chrono::seconds(settings.sessionSeconds),
                std::chrono::seconds(settings.sessionMaxSeconds), std::move(sessionKey),
                std::move(logoutsPath),
                [&settings](const std::string& name) { return settings.RoleOf(name); }),
      hub_(std::make_unique<ConsoleHub>(app, sessions_)) {}

// Appends without looking for headers already there, so it should run once per response. The
// policy also blocks inline scripts and styles, which is why a page has to load them as files from
// /console/assets/.
void WebConsole::AddSecurityHeaders(HttpResponse& out) {
    // Everything the console needs comes from the program itself; nothing may frame it.
    out.headers.emplace_back("Content-Security-Policy",
                             "default-src 'none'; script-src 'self'; style-src 'self'; "
                             "img-src 'self'; connect-src 'self'; form-action 'self'; "
                             "base-uri 'none'; frame-ancestors 'none'");
    out.headers.emplace_back("X-Content-Type-Options", "nosniff");
    out.headers.emplace_back("X-Frame-Options", "DENY");
    // "no-referrer" would make the browser send "Origin: null" with the console's own forms.
    out.headers.emplace_back("Referrer-Policy", "same-origin");
    // The pages carry the session's CSRF token and the data changes all the time, so the browser
    // is told to keep no copy.
    out.headers.emplace_back("Cache-Control", "no-store");
}

bool WebConsole::SameOrigin(const HttpRequest& request) const {
    // Browsers send Origin with every POST; a request from another site's page names that
    // site. No Origin at all is a client that is no browser, which the CSRF token decides.
    return request.origin.empty() || request.origin == "http://" + request.host ||
           request.origin == "https://" + request.host;
}

// GET and HEAD need no more than a session. Other methods must also pass the origin check and then
// bring the session's CSRF token in request.csrfToken; a form field is not looked at here, as it
// is in Logout. A refusal still carries who the session belongs to, so the caller can name them.
WebConsole::SessionCheck WebConsole::SessionAccess(const HttpRequest& request) {
    const auto session = sessions_.Find(request.cookie);
    if (!session) return {};
    if (request.method != "GET" && request.method != "HEAD") {
        if (!SameOrigin(request)) return {Access::ForeignOrigin, session->who};
        if (!TokenMatches(request.csrfToken, session->csrf))
            return {Access::MissingCsrf, session->who};
    }
    return {Access::Allowed, session->who};
}

// next is passed through ConsolePageOrDefault here, so callers may hand over the raw value from
// the request.
HttpResponse WebConsole::LoginPage(int status, const std::string& message,
                                   const std::string& next) const {
    HttpResponse out;
    out.status = status;
    out.contentType = "text/html; charset=utf-8";
    out.body =
        Fill(AssetBody("login.html"), {{"MESSAGE", message}, {"NEXT", ConsolePageOrDefault(next)}});
    return out;
}

// HttpOnly hides the cookie from scripts and SameSite=Strict keeps it off requests that come from
// other sites. Secure depends on the settings because browsers generally drop such a cookie when
// it arrives over plain HTTP.
void WebConsole::SetCookie(HttpResponse& out, const std::string& value) const {
    out.headers.emplace_back("Set-Cookie", std::string(ConsoleSessions::kCookie) + "=" + value +
                                               "; Path=/; HttpOnly; SameSite=Strict" +
                                               (settings_.secureCookie ? "; Secure" : ""));
}

HttpResponse WebConsole::Login(const HttpRequest& request) {
    const std::string next = FormField(request.body, "next");
    // The origin is tested before the token, so a request from another site's page does not reach
    // access_.Check and is recorded as a refusal with the reason "origin".
    if (!SameOrigin(request)) {
        access_.Refusal("an unknown visitor", request.peer, "origin", "login (console)");
        return LoginPage(403, "Přihlášení z jiné stránky se nepřijímá.", next);
    }
    const AdminAccess::Verdict v =
        access_.Check(FormField(request.body, "token"), request.peer, "console");
    if (v.outcome == AdminAccess::Outcome::Limited) {
        // Rounds up to whole seconds, so the visitor is not told to come back too early: a count
        // of 1500 gives 2499 / 1000 = 2, and 1 gives 1.
        const long long seconds = (v.wait.count() + 999) / 1000;
        HttpResponse out = LoginPage(
            429,
            "Neplatný token. Předchozí pokus z této adresy se ještě vyřizuje nebo je pokusů "
            "příliš mnoho. Zkuste to znovu za " +
                std::to_string(seconds) + " s.",
            next);
        out.headers.emplace_back("Retry-After", std::to_string(seconds));
        return out;
    }
    if (v.outcome == AdminAccess::Outcome::Refused) {
        // One answer for every wrong token, held back longer with each failure from the
        // same address.
        HttpResponse out = LoginPage(401, "Neplatný token.", next);
        out.delay = v.wait;
        return out;
    }
    // Reached for any outcome other than Limited and Refused. v.who is used without a test, so
    // Check has to set it in that case.
    const ConsoleSessions::Session s = sessions_.Create(*v.who);
    HttpResponse out = Redirect(ConsolePageOrDefault(next));
    SetCookie(out, s.cookie);
    return out;
}

// Without a session there is nothing to end, and the visitor simply goes to the login page.
// Otherwise the request needs the CSRF token, from request.csrfToken or, as a plain HTML form
// cannot set a header, from the form field "csrf".
HttpResponse WebConsole::Logout(const HttpRequest& request) {
    const auto session = sessions_.Find(request.cookie);
    if (!session) return Redirect("/console/login");
    const std::string csrf =
        request.csrfToken.empty() ? FormField(request.body, "csrf") : request.csrfToken;
    const bool sameOrigin = SameOrigin(request);
    if (!sameOrigin || !TokenMatches(csrf, session->csrf)) {
        access_.Refusal(session->who.name + " (" + RoleName(session->who.role) + ")", request.peer,
                        sameOrigin ? "csrf" : "origin", "logout");
        return JsonError(403, "the request lacks the console's CSRF token");
    }
    sessions_.End(session->id);
    access_.Logout(session->who, request.peer);
    HttpResponse out = Redirect("/console/login");
    // Max-Age=0 makes the browser delete its cookie. The name and the path must equal those in
    // SetCookie, or the browser would take this for a different cookie.
    out.headers.emplace_back("Set-Cookie", std::string(ConsoleSessions::kCookie) +
                                               "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    return out;
}

HttpResponse WebConsole::Page(const std::string& kind, const std::string& device,
                              const ConsoleSessions::Session& session) const {
    std::string title;
    for (const auto& [k, t] : kPageTitles)
        if (kind == k) title = t;
    HttpResponse out;
    out.contentType = "text/html; charset=utf-8";
    std::string main(AssetBody(kind + ".html"));
    out.body = Fill(AssetBody("page.html"),
                    {{"TITLE", title},
                     {"PAGE", kind},
                     {"DEVICE", device},
                     {"CSRF", session.csrf},
                     {"ROLE", RoleName(session.who.role)},
                     {"ROLE_TEXT", session.who.MayCommand() ? "operátor" : "jen čtení"},
                     {"USER", session.who.name}});
    // The page's own part is a file of ours and holds no values: it goes in as it is.
    const std::string key = "<!--MAIN-->";
    // Done after Fill, so text in the page's own part that looks like a placeholder stays
    // untouched. The filled-in values cannot contain this marker, because HtmlEscape has turned
    // their "<" into "&lt;".
    if (const auto at = out.body.find(key); at != std::string::npos)
        out.body.replace(at, key.size(), main);
    return out;
}

HttpResponse WebConsole::Events(ConsoleHub::Page page, std::uint16_t device,
                                const ConsoleSessions::Session& session) {
    HttpResponse out;
    std::shared_ptr<EventStream> stream;
    // The lambda writes to locals of this function by reference, so it must not run once
    // onMainThread_ has returned. When that returns false, out goes back as the answer with
    // whatever onMainThread_ put in it.
    if (!onMainThread_([&] { stream = hub_->Subscribe(page, device, session.id); }, out))
        return out;
    out.status = 200;
    out.contentType = "text/event-stream; charset=utf-8";
    out.stream = std::move(stream);
    return out;
}

// Copies the rows and the unrecognised texts in one visit to the main thread, so both lists belong
// to the same moment. If that visit fails, the response left in out is returned instead of a
// partial list.
HttpResponse WebConsole::DeviceList() {
    std::vector<ConsoleHub::RowCopy> rows;
    QStringList unrecognised;
    HttpResponse out;
    // The main thread only copies the texts; the JSON is made here.
    if (!onMainThread_(
            [&] {
                const DeviceListModel& list = app_.Devices;
                rows.reserve(std::size_t(list.RowCount()));
                for (int i = 0; i < list.RowCount(); ++i)
                    rows.push_back(ConsoleHub::Copy(list, list.Row(i)));
                for (int i = 0; i < app_.NotAssigned.Count(); ++i)
                    unrecognised.append(QString::fromStdString(app_.NotAssigned.At(i).text));
            },
            out))
        return out;
    QJsonArray array;
    // The index passed to RowJson is the row's position in the list, so rows has to keep the order
    // in which it was copied.
    for (std::size_t i = 0; i < rows.size(); ++i)
        array.append(ConsoleHub::RowJson(int(i), rows[i]));
    out.status = 200;
    out.body = Json({{"columns", QJsonArray::fromStringList(DeviceListModel::DefaultHeaders())},
                     {"band", QJsonArray{QString::fromStdString(CssColor(DeviceRowBand(0))),
                                         QString::fromStdString(CssColor(DeviceRowBand(1)))}},
                     {"rows", array},
                     {"unrecognised", QJsonArray::fromStringList(unrecognised)}});
    return out;
}

// Reads the traces on the calling thread, without onMainThread_. A device with no trace gives an
// empty "frames" array and not a 404; "enabled" tells the page whether tracing is switched on at
// all, which is when the depth is above 0.
HttpResponse WebConsole::Trace(std::uint16_t device) const {
    const auto trace = app_.DM().zrServer().FrameTraces().Find(device);
    QJsonArray frames;
    if (trace)
        for (const TracedFrame& f : trace->Since(0)) frames.append(ConsoleHub::FrameJson(f));
    HttpResponse out;
    out.body = Json({{"device", device},
                     {"enabled", settings_.frameTraceDepth > 0},
                     {"depth", settings_.frameTraceDepth},
                     {"frames", frames}});
    return out;
}

HttpResponse WebConsole::Handle(const HttpRequest& request) {
    const std::string& path = request.path;
    const bool get = request.method == "GET" || request.method == "HEAD";
    static constexpr std::string_view kAssets = "/console/assets/";
    // Assets come before the token and session checks, because the login page needs its styles and
    // scripts while nobody is logged in.
    if (path.rfind(kAssets, 0) == 0) {
        if (!get) return NotAllowed("GET");
        const std::string name = path.substr(kAssets.size());
        const ConsoleAsset* a = FindConsoleAsset(name);
        // The .html assets are templates with unfilled placeholders, so they are reported as
        // missing here and reach the browser through LoginPage and Page.
        if (!a || name.ends_with(".html")) return JsonError(404, "no such file");
        HttpResponse out;
        out.contentType = std::string(a->type);
        out.body = std::string(a->body);
        return out;
    }
    if (!settings_.HasTokens())
        return LoginPage(
            403, "Konzole je vypnutá: v nastavení chybí [Admin] Token nebo [Admin Tokens].");
    const std::string next = FormField(request.query, "next");
    if (path == "/console/login") {
        if (request.method == "POST") return Login(request);
        if (!get) return NotAllowed("GET, POST");
        // A visitor who is already logged in skips the form and goes straight to the page asked
        // for.
        if (sessions_.Find(request.cookie)) return Redirect(ConsolePageOrDefault(next));
        const bool expired = FormField(request.query, "expired") == "1";
        return LoginPage(200, expired ? "Relace vypršela. Přihlaste se znovu." : "", next);
    }
    // A logout changes state, so a mere link or a prefetch with GET must not trigger it.
    if (path == "/console/logout")
        return request.method == "POST" ? Logout(request) : NotAllowed("POST");

    const auto session = sessions_.Find(request.cookie);
    static constexpr std::string_view kEvents = "/console/events/";
    static constexpr std::string_view kApi = "/console/api/";
    const bool api = path.rfind(kEvents, 0) == 0 || path.rfind(kApi, 0) == 0;
    if (!session) {
        // A script calling the API or opening a stream needs a status it can test; a redirect
        // would hand it the HTML of the login page instead.
        if (api) return JsonError(401, "no console session: log in at /console/login");
        // The login sends the visitor back to the page asked for.
        const std::string back = "next=" + UrlEncode(ConsolePageOrDefault(path));
        // When the cookie names a session that was not found, the login page says that it expired.
        // A first visit to /console/device/12 leads to
        // "/console/login?next=%2Fconsole%2Fdevice%2F12"; the encoding keeps the path inside the
        // one query field.
        return Redirect(ConsoleSessions::NamesSession(request.cookie)
                            ? "/console/login?expired=1&" + back
                            : "/console/login?" + back);
    }
    HttpResponse out = Serve(request, path, *session);
    // A cookie older than a minute is issued afresh, so that a restart reads a recent time.
    if (!session->cookie.empty()) SetCookie(out, session->cookie);
    return out;
}

// Expects the caller to have checked the session already. All the paths here are read-only, so
// methods other than GET and HEAD are turned away before the path is looked at, and no CSRF check
// is needed.
HttpResponse WebConsole::Serve(const HttpRequest& request, const std::string& path,
                               const ConsoleSessions::Session& session) {
    const bool get = request.method == "GET" || request.method == "HEAD";
    static constexpr std::string_view kEvents = "/console/events/";
    // A stream is no answer to HEAD.
    if (!get || (request.method == "HEAD" && path.rfind(kEvents, 0) == 0)) return NotAllowed("GET");
    if (path == "/console" || path == "/console/") return Page("devices", "", session);
    if (path == "/console/server") return Page("server", "", session);
    static constexpr std::string_view kDevice = "/console/device/";
    if (path.rfind(kDevice, 0) == 0) {
        const auto id = ParseDeviceId(path.substr(kDevice.size()));
        if (!id) return JsonError(404, "not a device identifier");
        // The page gets the parsed number, not the text of the path, so "/console/device/007"
        // shows device 7.
        return Page("device", std::to_string(*id), session);
    }
    if (path == "/console/api/session") {
        HttpResponse out;
        out.body = Json({{"user", QString::fromStdString(session.who.name)},
                         {"role", RoleName(session.who.role)}});
        return out;
    }
    if (path == "/console/api/devices") return DeviceList();
    if (path == "/console/api/audit") {
        // The last lines of the trail that match: user, device and since from the query.
        const AuditLog::Filter filter{FormField(request.query, "user"),
                                      FormField(request.query, "device"),
                                      FormField(request.query, "since")};
        QJsonArray lines;
        // Audit may be null; the answer is then an empty list with the same shape, so the page
        // needs no special case.
        if (Audit)
            for (const std::string& line : Audit->Last(filter, kAuditLines))
                lines.append(QString::fromStdString(line));
        HttpResponse out;
        out.body = Json({{"lines", lines}});
        return out;
    }
    if (path == "/console/events/devices") return Events(ConsoleHub::Page::Devices, 0, session);
    if (path == "/console/events/server") return Events(ConsoleHub::Page::Server, 0, session);
    // The closing slash keeps this prefix from matching "/console/events/devices".
    static constexpr std::string_view kDeviceEvents = "/console/events/device/";
    if (path.rfind(kDeviceEvents, 0) == 0) {
        const auto id = ParseDeviceId(path.substr(kDeviceEvents.size()));
        if (!id) return JsonError(404, "not a device identifier");
        return Events(ConsoleHub::Page::Device, *id, session);
    }
    return JsonError(404, "no such page: " + path);
}
