#include "admin/WebConsole.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <charconv>

#include "admin/ConsoleAssets.h"
#include "app/DeviceColors.h"
#include "app/ServerApplication.h"

namespace {

std::string Json(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

HttpResponse JsonError(int status, const std::string& text) {
    HttpResponse out;
    out.status = status;
    out.body = Json({{"error", QString::fromStdString(text)}});
    return out;
}

HttpResponse Redirect(const std::string& location) {
    HttpResponse out;
    out.status = 303;
    out.contentType = "text/plain; charset=utf-8";
    out.headers.emplace_back("Location", location);
    return out;
}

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
        for (std::size_t at = out.find(key); at != std::string::npos;
             at = out.find(key, at + escaped.size()))
            out.replace(at, key.size(), escaped);
    }
    return out;
}

std::string_view AssetBody(std::string_view name) {
    const ConsoleAsset* a = FindConsoleAsset(name);
    return a ? a->body : std::string_view();
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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

constexpr const char* kPageTitles[][2] = {
    {"devices", "Periferie"}, {"device", "Zařízení"}, {"server", "Informace / Audit"}};

}  // namespace

std::optional<std::uint16_t> ParseDeviceId(const std::string& text) {
    unsigned id = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || id > 65535)
        return std::nullopt;
    return std::uint16_t(id);
}

std::string FormField(const std::string& body, const std::string& name) {
    std::string_view rest = body;
    while (!rest.empty()) {
        const std::size_t end = rest.find('&');
        const std::string_view pair = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const std::size_t eq = pair.find('=');
        if (UrlDecode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : UrlDecode(pair.substr(eq + 1));
    }
    return {};
}

WebConsole::WebConsole(ServerApplication& app, const AdminSettings& settings,
                       OnMainThread onMainThread)
    : app_(app),
      settings_(settings),
      onMainThread_(std::move(onMainThread)),
      sessions_(std::chrono::seconds(settings.sessionSeconds),
                std::chrono::seconds(settings.sessionMaxSeconds)),
      hub_(std::make_unique<ConsoleHub>(app, sessions_)) {}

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
    out.headers.emplace_back("Cache-Control", "no-store");
}

bool WebConsole::SameOrigin(const HttpRequest& request) const {
    // Browsers send Origin with every POST; a request from another site's page names that
    // site. No Origin at all is a client that is no browser, which the CSRF token decides.
    return request.origin.empty() || request.origin == "http://" + request.host ||
           request.origin == "https://" + request.host;
}

WebConsole::Access WebConsole::SessionAccess(const HttpRequest& request) {
    const auto session = sessions_.Find(request.cookie);
    if (!session) return Access::None;
    if (request.method == "GET" || request.method == "HEAD") return Access::Allowed;
    if (!SameOrigin(request) || !TokenMatches(request.csrfToken, session->csrf))
        return Access::MissingCsrf;
    return Access::Allowed;
}

HttpResponse WebConsole::LoginPage(int status, const std::string& message) const {
    HttpResponse out;
    out.status = status;
    out.contentType = "text/html; charset=utf-8";
    out.body = Fill(AssetBody("login.html"), {{"MESSAGE", message}});
    return out;
}

HttpResponse WebConsole::Login(const HttpRequest& request) {
    if (!SameOrigin(request)) return LoginPage(403, "Přihlášení z jiné stránky se nepřijímá.");
    if (!TokenMatches(FormField(request.body, "token"), settings_.token)) {
        // One answer for every wrong token, held back longer with each failure from the
        // same address.
        HttpResponse out = LoginPage(401, "Neplatný token.");
        out.delay = sessions_.NoteFailure(request.peer);
        return out;
    }
    sessions_.NoteSuccess(request.peer);
    const ConsoleSessions::Session s = sessions_.Create();
    HttpResponse out = Redirect("/console/");
    out.headers.emplace_back("Set-Cookie", std::string(ConsoleSessions::kCookie) + "=" + s.id +
                                               "; Path=/; HttpOnly; SameSite=Strict" +
                                               (settings_.secureCookie ? "; Secure" : ""));
    return out;
}

HttpResponse WebConsole::Logout(const HttpRequest& request) {
    const auto session = sessions_.Find(request.cookie);
    if (!session) return Redirect("/console/login");
    const std::string csrf =
        request.csrfToken.empty() ? FormField(request.body, "csrf") : request.csrfToken;
    if (!SameOrigin(request) || !TokenMatches(csrf, session->csrf))
        return JsonError(403, "the request lacks the console's CSRF token");
    sessions_.End(session->id);
    HttpResponse out = Redirect("/console/login");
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
                    {{"TITLE", title}, {"PAGE", kind}, {"DEVICE", device}, {"CSRF", session.csrf}});
    // The page's own part is a file of ours and holds no values: it goes in as it is.
    const std::string key = "<!--MAIN-->";
    if (const auto at = out.body.find(key); at != std::string::npos)
        out.body.replace(at, key.size(), main);
    return out;
}

HttpResponse WebConsole::Events(ConsoleHub::Page page, std::uint16_t device,
                                const ConsoleSessions::Session& session) {
    HttpResponse out;
    std::shared_ptr<EventStream> stream;
    if (!onMainThread_([&] { stream = hub_->Subscribe(page, device, session.id); }, out))
        return out;
    out.status = 200;
    out.contentType = "text/event-stream; charset=utf-8";
    out.stream = std::move(stream);
    return out;
}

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
    const auto notAllowed = [](const char* allowed) {
        HttpResponse out = JsonError(405, std::string("method not allowed here; use ") + allowed);
        out.headers.emplace_back("Allow", allowed);
        return out;
    };
    static constexpr std::string_view kAssets = "/console/assets/";
    if (path.rfind(kAssets, 0) == 0) {
        if (!get) return notAllowed("GET");
        const std::string name = path.substr(kAssets.size());
        const ConsoleAsset* a = FindConsoleAsset(name);
        if (!a || name.ends_with(".html")) return JsonError(404, "no such file");
        HttpResponse out;
        out.contentType = std::string(a->type);
        out.body = std::string(a->body);
        return out;
    }
    if (settings_.token.empty())
        return LoginPage(403, "Konzole je vypnutá: v nastavení chybí [Admin] Token.");
    if (path == "/console/login") {
        if (request.method == "POST") return Login(request);
        if (!get) return notAllowed("GET, POST");
        if (sessions_.Find(request.cookie)) return Redirect("/console/");
        const bool expired = FormField(request.query, "expired") == "1";
        return LoginPage(200, expired ? "Relace vypršela. Přihlaste se znovu." : "");
    }
    if (path == "/console/logout")
        return request.method == "POST" ? Logout(request) : notAllowed("POST");

    const auto session = sessions_.Find(request.cookie);
    static constexpr std::string_view kEvents = "/console/events/";
    static constexpr std::string_view kApi = "/console/api/";
    const bool api = path.rfind(kEvents, 0) == 0 || path.rfind(kApi, 0) == 0;
    if (!session) {
        if (api) return JsonError(401, "no console session: log in at /console/login");
        return Redirect(ConsoleSessions::NamesSession(request.cookie) ? "/console/login?expired=1"
                                                                      : "/console/login");
    }
    // A stream is no answer to HEAD.
    if (!get || (request.method == "HEAD" && path.rfind(kEvents, 0) == 0)) return notAllowed("GET");
    if (path == "/console" || path == "/console/") return Page("devices", "", *session);
    if (path == "/console/server") return Page("server", "", *session);
    static constexpr std::string_view kDevice = "/console/device/";
    if (path.rfind(kDevice, 0) == 0) {
        const auto id = ParseDeviceId(path.substr(kDevice.size()));
        if (!id) return JsonError(404, "not a device identifier");
        return Page("device", std::to_string(*id), *session);
    }
    if (path == "/console/api/session") {
        HttpResponse out;
        out.body = "{}";
        return out;
    }
    if (path == "/console/api/devices") return DeviceList();
    if (path == "/console/events/devices") return Events(ConsoleHub::Page::Devices, 0, *session);
    if (path == "/console/events/server") return Events(ConsoleHub::Page::Server, 0, *session);
    static constexpr std::string_view kDeviceEvents = "/console/events/device/";
    if (path.rfind(kDeviceEvents, 0) == 0) {
        const auto id = ParseDeviceId(path.substr(kDeviceEvents.size()));
        if (!id) return JsonError(404, "not a device identifier");
        return Events(ConsoleHub::Page::Device, *id, *session);
    }
    return JsonError(404, "no such page: " + path);
}
