// The web console's live side: one event stream per open page, fed from the display models
// (main thread), the terminals' log lines (any thread) and a one-second sample of the
// server's figures. Each stream gets a replay of the last lines when it opens, so a page
// shows at once what a window opened now would show.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "admin/ConsoleSessions.h"
#include "admin/EventStream.h"
#include "protocol/FrameTrace.h"
#include "protocol/LogTypes.h"

class DeviceListModel;
class ServerApplication;
struct DeviceRow;

class ConsoleHub {
public:
    enum class Page { Devices, Device, Server };
    static constexpr std::size_t kServerLines = 200;  // replayed to a new server page
    static constexpr std::size_t kDeviceLines = 50;   // kept per device for its page
    // Kept for all devices together: the devices written to the longest ago lose theirs
    // first, so that a site with thousands of devices keeps a bounded amount.
    static constexpr std::size_t kDeviceLinesTotal = 20000;
    static constexpr std::size_t kKeptLineChars = 512;  // of each line kept for a replay
    static constexpr std::size_t kSamples = 180;        // seconds of figures for the charts
    static constexpr int kPingEvery = 5;                // seconds
    // Events go out in batches at this interval: a page's stream gets one write and one
    // wake-up per batch, and a row that changes often is sent once per batch.
    static constexpr int kFlushMs = 100;
    // A batch for one kind of page that outgrows this would overflow every stream it goes
    // to; it is not kept, and those streams end as streams too far behind do.
    static constexpr std::size_t kBatchBytes = 512 * 1024;

    // Main thread; app and sessions outlive the hub.
    ConsoleHub(ServerApplication& app, ConsoleSessions& sessions);
    ~ConsoleHub();
    ConsoleHub(const ConsoleHub&) = delete;
    ConsoleHub& operator=(const ConsoleHub&) = delete;

    // Main thread: a stream for one page of a session, its replay already queued.
    std::shared_ptr<EventStream> Subscribe(Page page, std::uint16_t device,
                                           const std::string& session);
    std::size_t Streams() const;
    // Lines kept for the device pages' replays, of all devices together.
    std::size_t KeptDeviceLines() const;

    // A device row's texts by column, whether a terminal is bound and whether the server
    // blocked it, copied on the main thread (whose rows' texts change only there) so that
    // the JSON can be made elsewhere.
    struct RowCopy {
        std::vector<std::string> texts;  // by DeviceColumn
        bool connected = false;
        bool blocked = false;
    };
    static RowCopy Copy(const DeviceListModel& list, const std::shared_ptr<DeviceRow>& row);
    // One device row as the console shows it: its texts, the colour that the device list's
    // rule gives each cell (null where the row's band shows), whether a terminal is bound and
    // whether the server blocked the device.
    static QJsonObject RowJson(int index, const RowCopy& row);
    static QJsonObject FrameJson(const TracedFrame& f);

private:
    struct Subscriber {
        std::shared_ptr<EventStream> stream;
        Page page;
        std::uint16_t device;
        std::string session;
        const FrameTrace* trace = nullptr;  // the trace it has been sent, by identity
        std::uint64_t traceSeq = 0;
    };
    struct Line {
        std::string text;
        TColor color;
    };

    // Adds an event for the streams of a page (of one device, for Page::Device) to the next
    // batch; caller holds mutex_. Streams that ended are dropped at the next tick.
    void Push(Page page, std::uint16_t device, const char* event, const std::string& data);
    // Sends the batch (main thread): the changed rows' events, then to each stream what its
    // page is to get. FlushLocked: the caller holds mutex_.
    void Flush();
    void FlushLocked();
    static std::string Kept(const std::string& line);
    void ServerLine(const std::string& text, TColor color);
    void DeviceLine(const std::string& id, const std::string& line, TColor color);
    void RowsChanged(int first, int last);
    void Tick();  // main thread, once a second
    QJsonObject Sample();
    std::string NotAssignedJson() const;
    std::string ChartJson() const;
    void SendTraces(Subscriber& s);  // caller holds mutex_

    ServerApplication& app_;
    ConsoleSessions& sessions_;
    // What the terminals' threads reach the hub through; cleared when the hub goes.
    struct Alive {
        std::mutex mutex;  // guards hub, and is held while a line is handed in
        ConsoleHub* hub = nullptr;
    };
    const std::shared_ptr<Alive> alive_;
    QObject anchor_;  // the model connections and the timer live and die with it
    QTimer timer_;
    QTimer flushTimer_;
    // Main thread only: what changed since the last tick, and the figures' last totals.
    bool notAssignedDirty_ = false, chartDirty_ = false, devicesReload_ = false;
    int ticks_ = 0;
    std::uint64_t lastPassages_ = 0;
    std::uint64_t lastLatencyCount_ = 0;
    double lastLatencySum_ = 0;
    std::vector<std::uint64_t> lastLatencyCounts_;
    std::set<int> dirtyRows_;  // device rows changed since the last batch
    // Guards the subscribers and the kept lines and samples: pushes come from the main
    // thread and from the terminals' threads. Only innermost locks are taken under it: a
    // stream's, the sessions', the trace book's and a trace's.
    mutable std::mutex mutex_;
    std::vector<Subscriber> subscribers_;
    std::deque<Line> serverLines_;
    struct DeviceLines {
        std::deque<Line> lines;
        std::list<std::string>::iterator recent;  // its place in deviceOrder_
    };
    std::map<std::string, DeviceLines> deviceLines_;
    std::list<std::string> deviceOrder_;  // the devices, the one written to the longest ago first
    std::size_t deviceLineCount_ = 0;
    std::deque<std::string> samples_;  // JSON, oldest first
    // The next batch, formatted once for all the streams of a page.
    struct Batch {
        std::string text;
        bool overflowed = false;
    };
    struct Outbox {
        Batch server, devices;
        std::map<std::uint16_t, Batch> device;
    } outbox_;
};
