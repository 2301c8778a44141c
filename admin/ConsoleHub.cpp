/*
 * Feeds the console's open pages with live events and replays recent history to a page that has
 * just opened. Model signals and device lines are kept as bounded history, marked as dirty or
 * queued in a batch per page, and a flush timer hands each batch to its subscribers' streams. A
 * second timer samples the server once a second, drops ended subscribers and sends new frame
 * traces. Device lines may arrive on connection threads, so mutex_ guards the history, outbox and
 * subscribers, while the models are read on the main thread.
 */
#include "admin/ConsoleHub.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/DeviceColors.h"
#include "app/ServerApplication.h"
#include "common/MainThread.h"
#include "common/Utf8.h"

namespace {

QString Q(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

std::string Text(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// Outside text on a page, as the log files and the window show it: nothing of it may split,
// reorder or restyle what the operator reads.
QString Shown(const std::string& text) {
    return Q(utf8::EscapeControls(text));
}

std::string LineJson(const std::string& text, TColor color) {
    return Text({{"text", Shown(text)}, {"color", Q(CssColor(color))}});
}

// A double holds milliseconds since the epoch exactly, and JSON numbers reach the page as doubles
// anyway.
double NowMs() {
    using namespace std::chrono;
    return double(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Writes two digits a byte with spaces between: the bytes 10 and 255 give "0A FF".
std::string Hex(const protocol::Bytes& bytes) {
    static const char* const digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

}  // namespace

// Every connection names anchor_ as its context, so Qt drops them when anchor_ is destroyed. The
// device line sink is no Qt connection and needs alive_ for the same purpose.
ConsoleHub::ConsoleHub(ServerApplication& app, ConsoleSessions& sessions)
    : app_(app), sessions_(sessions), alive_(std::make_shared<Alive>()) {
    alive_->hub = this;
    AssertMainThread();
    QObject::connect(&app_.Log, &LogListModel::LineAppended, &anchor_,
                     [this](const QString& text, quint32 color) {
                         ServerLine(text.toStdString(), TColor(color));
                     });
    // Only a flag is set here: Tick then sends the whole list once, however many rows changed in
    // that second.
    const auto notAssigned = [this] { notAssignedDirty_ = true; };
    QObject::connect(&app_.NotAssigned, &QAbstractItemModel::rowsInserted, &anchor_, notAssigned);
    QObject::connect(&app_.NotAssigned, &QAbstractItemModel::rowsRemoved, &anchor_, notAssigned);
    QObject::connect(&app_.NotAssigned, &QAbstractItemModel::dataChanged, &anchor_, notAssigned);
    QObject::connect(&app_.NotAssigned, &QAbstractItemModel::modelReset, &anchor_, notAssigned);
    QObject::connect(&app_.Chart, &ChartModel::Changed, &anchor_, [this] { chartDirty_ = true; });
    // New rows or a reset can shift the indexes that pages know rows by, so the page is told to
    // reload; changed data is sent row by row instead.
    const auto reload = [this] { devicesReload_ = true; };
    QObject::connect(&app_.Devices, &QAbstractItemModel::rowsInserted, &anchor_, reload);
    QObject::connect(&app_.Devices, &QAbstractItemModel::modelReset, &anchor_, reload);
    QObject::connect(&app_.Devices, &QAbstractItemModel::dataChanged, &anchor_,
                     [this](const QModelIndex& from, const QModelIndex& to) {
                         RowsChanged(from.row(), to.row());
                     });
    // The sink holds its own reference to alive_, so a call that comes late still finds a valid
    // mutex and a null hub. It keeps that mutex for the whole call, which is what the destructor
    // waits on.
    app_.DM().SetDeviceLineSink(std::make_shared<const TDMnonVisual::DeviceLineSink>(
        [alive = alive_](const std::string& id, const std::string& line, TColor color) {
            std::lock_guard l(alive->mutex);
            if (alive->hub) alive->hub->DeviceLine(id, line, color);
        }));
    lastLatencyCounts_ = app_.DM().zrServer().Stats().passageLatency.Take().counts;
    QObject::connect(&timer_, &QTimer::timeout, &anchor_, [this] { Tick(); });
    timer_.start(1000);
    QObject::connect(&flushTimer_, &QTimer::timeout, &anchor_, [this] { Flush(); });
    flushTimer_.start(kFlushMs);
}

ConsoleHub::~ConsoleHub() {
    // A connection thread may be inside the sink: taking it away lets no new line in, and
    // the line under way is waited for here.
    app_.DM().SetDeviceLineSink(nullptr);
    {
        std::lock_guard l(alive_->mutex);
        alive_->hub = nullptr;
    }
    std::lock_guard l(mutex_);
    for (Subscriber& s : subscribers_) s.stream->Close();
    subscribers_.clear();
}

// Counts closed streams too until the next Tick removes them.
std::size_t ConsoleHub::Streams() const {
    std::lock_guard l(mutex_);
    return subscribers_.size();
}

std::string ConsoleHub::Kept(const std::string& line) {
    // Live pages get the whole line; the replay keeps its start, so that thousands of
    // devices' kept lines stay small.
    return line.size() > kKeptLineChars ? utf8::Prefix(line, kKeptLineChars) + "…" : line;
}

// Takes the texts in column order, which RowJson relies on when it indexes them by column.
ConsoleHub::RowCopy ConsoleHub::Copy(const DeviceListModel& list, const DeviceRowRef& row) {
    RowCopy copy;
    for (int c = 0; c < int(DeviceColumn::Count); ++c)
        copy.texts.push_back(row->Text(DeviceColumn(c)));
    // The binding is written by connection threads too: read under the list's lock.
    copy.connected = list.BoundContext(row) != 0;
    copy.blocked = list.Blocked(row);
    return copy;
}

QJsonObject ConsoleHub::RowJson(int index, const RowCopy& row) {
    QJsonArray cells, marks;
    for (int c = 0; c < int(DeviceColumn::Count); ++c) {
        const std::string& text = row.texts[std::size_t(c)];
        cells.append(Shown(text));
        const auto mark = DeviceCellMark(DeviceColumn(c), text);
        // A cell without a mark gets null, so that marks and cells keep the same indexes.
        marks.append(mark ? QJsonValue(Q(CssColor(*mark))) : QJsonValue());
    }
    QJsonObject out{{"index", index},
                    {"id", cells[int(DeviceColumn::Id)]},
                    {"cells", cells},
                    {"marks", marks},
                    {"connected", row.connected}};
    out.insert("blocked", row.blocked);
    return out;
}

// The length is the frame's own and may exceed the bytes kept: 300 with 256 bytes kept gives
// truncated true.
QJsonObject ConsoleHub::FrameJson(const TracedFrame& f) {
    using namespace std::chrono;
    return {{"seq", double(f.seq)},
            {"time", double(duration_cast<milliseconds>(f.time.time_since_epoch()).count())},
            {"direction", f.direction == TracedFrame::Direction::In ? "in" : "out"},
            {"number", f.number},
            {"id", f.id},
            {"cmd", Shown(f.cmd)},
            {"data", Shown(f.data)},
            {"hex", Q(Hex(f.bytes))},
            {"length", double(f.length)},
            {"truncated", f.bytes.size() < f.length},
            {"problem", Shown(f.problem)}};
}

// Queues an event once per page kind (per device for device pages), not once per subscriber. The
// caller must hold mutex_; device counts only for Page::Device.
void ConsoleHub::Push(Page page, std::uint16_t device, const char* event, const std::string& data) {
    // With no such page open nothing is queued, so events cost no formatting and the outbox gains
    // no batches for unwatched devices.
    const bool wanted = std::any_of(subscribers_.begin(), subscribers_.end(), [&](auto& s) {
        return s.page == page && (page != Page::Device || s.device == device);
    });
    if (!wanted) return;
    Batch& batch = page == Page::Server    ? outbox_.server
                   : page == Page::Devices ? outbox_.devices
                                           : outbox_.device[device];
    if (batch.overflowed) return;
    const std::string text = EventStream::Format(event, data);
    // A batch with a gap would mislead the page, so the whole batch is given up and FlushLocked
    // closes its streams; a page that subscribes again gets a full replay. The swap frees the
    // memory, which clear() need not do.
    if (batch.text.size() + text.size() > kBatchBytes) {
        batch.overflowed = true;
        std::string().swap(batch.text);
        return;
    }
    batch.text += text;
}

void ConsoleHub::Flush() {
    std::lock_guard l(mutex_);
    FlushLocked();
}

// Turns dirty rows into events first, so that they go out with this very batch, then hands the
// batches over and empties the outbox. The caller holds mutex_.
void ConsoleHub::FlushLocked() {
    AssertMainThread();
    const int count = app_.Devices.RowCount();
    for (const int i : dirtyRows_) {
        // The index was noted earlier, and the list may have become shorter since.
        if (i >= count) continue;
        const DeviceRowRef row = app_.Devices.Row(i);
        const std::string json = Text(RowJson(i, Copy(app_.Devices, row)));
        Push(Page::Devices, 0, "row", json);
        bool numeric = false;
        const unsigned id = Q(row->Text(DeviceColumn::Id)).toUInt(&numeric);
        // Identifier "12" also goes to the page of device 12; "abc" or "70000" fits no 16-bit
        // device number and goes to the list page only.
        if (numeric && id <= 0xFFFF) Push(Page::Device, std::uint16_t(id), "row", json);
    }
    dirtyRows_.clear();
    for (Subscriber& s : subscribers_) {
        const Batch* batch = &outbox_.server;
        if (s.page == Page::Devices) batch = &outbox_.devices;
        if (s.page == Page::Device) {
            const auto found = outbox_.device.find(s.device);
            // No event for this device since the last flush.
            if (found == outbox_.device.end()) continue;
            batch = &found->second;
        }
        if (batch->overflowed)
            s.stream->Close();
        else if (!batch->text.empty())
            s.stream->PushFormatted(batch->text);
    }
    // Also clears the overflow marks, so the next events start fresh batches.
    outbox_ = {};
}

// Builds the replay and registers the subscriber under one hold of mutex_: a line from a
// connection thread comes either before it, and is in the replay, or after it, and is queued for
// the new stream. Neither a gap nor a duplicate can arise.
std::shared_ptr<EventStream> ConsoleHub::Subscribe(Page page, std::uint16_t device,
                                                   const std::string& session) {
    AssertMainThread();
    auto stream = std::make_shared<EventStream>();
    Subscriber s{stream, page, device, session};
    std::lock_guard l(mutex_);
    // What happened before goes to the pages open now; this one gets it with its replay.
    FlushLocked();
    // A page that reconnects gets the whole replay again: it replaces what the page shows.
    stream->Push("reset", "{}");
    switch (page) {
        case Page::Devices:
            break;
        case Page::Device: {
            if (DeviceRowRef row = app_.Devices.FindFirstById(std::to_string(device))) {
                const int count = app_.Devices.RowCount();
                // The lookup by identifier gives the row but not its index, which the page needs,
                // hence the walk.
                for (int i = 0; i < count; ++i)
                    if (app_.Devices.Row(i) == row) {
                        stream->Push("row", Text(RowJson(i, Copy(app_.Devices, row))));
                        break;
                    }
            }
            const auto lines = deviceLines_.find(std::to_string(device));
            if (lines != deviceLines_.end())
                for (const Line& line : lines->second.lines)
                    stream->Push("line", LineJson(line.text, line.color));
            // Must come before s is moved into the list: it records in s how far the trace was
            // sent, and Tick goes on from there.
            SendTraces(s);
            break;
        }
        case Page::Server:
            for (const Line& line : serverLines_)
                stream->Push("line", LineJson(line.text, line.color));
            stream->Push("unrecognised", NotAssignedJson());
            stream->Push("chart", ChartJson());
            for (const std::string& sample : samples_) stream->Push("sample", sample);
            break;
    }
    // Whatever the page needs to fetch besides comes after this, so that nothing changes
    // unseen in between: the events after it are queued behind it.
    stream->Push("ready", "{}");
    subscribers_.push_back(std::move(s));
    return stream;
}

// The history drops its oldest line when full; open pages get the new line uncut.
void ConsoleHub::ServerLine(const std::string& text, TColor color) {
    std::lock_guard l(mutex_);
    if (serverLines_.size() >= kServerLines) serverLines_.pop_front();
    serverLines_.push_back({Kept(text), color});
    Push(Page::Server, 0, "line", LineJson(text, color));
}

// Runs on connection threads through the sink, so it must not touch the models. deviceOrder_ lists
// the devices from the longest silent to the latest heard, and deviceLineCount_ is the sum of all
// kept lines; both must change together with deviceLines_.
void ConsoleHub::DeviceLine(const std::string& id, const std::string& line, TColor color) {
    unsigned device = 0;
    try {
        // Throws for text that starts with no number and for one out of range; both end in the
        // catch.
        device = unsigned(std::stoul(id));
    } catch (const std::exception&) {
        return;  // a row whose identifier is no number has no page
    }
    std::lock_guard l(mutex_);
    auto [it, added] = deviceLines_.try_emplace(id);
    DeviceLines& kept = it->second;
    if (added) {
        kept.recent = deviceOrder_.insert(deviceOrder_.end(), id);
    } else {
        // Moves the device's node to the end without copying, and kept.recent stays valid.
        deviceOrder_.splice(deviceOrder_.end(), deviceOrder_, kept.recent);
    }
    if (kept.lines.size() >= kDeviceLines) {
        kept.lines.pop_front();
        // The count falls here and rises again below, so a device at its own limit leaves the
        // total unchanged.
        --deviceLineCount_;
    }
    kept.lines.push_back({Kept(line), color});
    ++deviceLineCount_;
    // Evicts whole devices, longest silent first, but never the one that just wrote. With a total
    // limit of 5, A holding 3 lines and B 2, a new line for B makes 6: A goes and 3 remain.
    while (deviceLineCount_ > kDeviceLinesTotal && deviceOrder_.front() != id) {
        const auto oldest = deviceLines_.find(deviceOrder_.front());
        deviceLineCount_ -= oldest->second.lines.size();
        deviceLines_.erase(oldest);
        deviceOrder_.pop_front();
    }
    Push(Page::Device, std::uint16_t(device), "line", LineJson(line, color));
}

std::size_t ConsoleHub::KeptDeviceLines() const {
    std::lock_guard l(mutex_);
    return deviceLineCount_;
}

void ConsoleHub::RowsChanged(int first, int last) {
    AssertMainThread();
    const int count = app_.Devices.RowCount();
    std::lock_guard l(mutex_);
    if (subscribers_.empty()) return;
    // Clamps the range to the list: rows 3 to 9 of a list of 6 mark 3, 4 and 5. A row that changes
    // several times before a flush is sent once, with its latest content.
    for (int i = std::max(first, 0); i <= last && i < count; ++i) dirtyRows_.insert(i);
}

// Sends the frames that this subscriber has not had yet, straight to its stream, since each
// subscriber has its own position in the trace. Called with mutex_ held.
void ConsoleHub::SendTraces(Subscriber& s) {
    const auto trace = app_.DM().zrServer().FrameTraces().Find(s.device);
    if (!trace) return;
    if (trace.get() != s.trace) {
        // A new connection of the device: its trace starts afresh.
        s.trace = trace.get();
        s.traceSeq = 0;
    }
    const std::vector<TracedFrame> frames = trace->Since(s.traceSeq);
    if (frames.empty()) return;
    QJsonArray array;
    for (const TracedFrame& f : frames) array.append(FrameJson(f));
    // Remembers the last frame sent, so that the next call asks only for what follows it.
    s.traceSeq = frames.back().seq;
    s.stream->Push("frames", Text({{"frames", array}}));
}

std::string ConsoleHub::NotAssignedJson() const {
    QJsonArray lines;
    for (int i = 0; i < app_.NotAssigned.Count(); ++i)
        lines.append(Shown(app_.NotAssigned.At(i).text));
    return Text({{"lines", lines}});
}

// Sends the axis limits and both series whole, each point as an [x, y] pair, so a page needs no
// earlier chart event to draw it.
std::string ConsoleHub::ChartJson() const {
    QJsonArray series;
    for (int i = 0; i < 2; ++i) {
        QJsonArray points;
        for (const ChartModel::Point& p : app_.Chart.Series(i)) points.append(QJsonArray{p.x, p.y});
        series.append(points);
    }
    return Text({{"min", app_.Chart.AxisMin()}, {"max", app_.Chart.AxisMax()}, {"series", series}});
}

// Reports rates as differences from the previous call and then stores the new totals, so it must
// be called by Tick alone: another caller would take a part of the second away from the next
// sample.
QJsonObject ConsoleHub::Sample() {
    TzrTCPServer& server = app_.DM().zrServer();
    TServerStats& stats = server.Stats();
    std::uint64_t passages = 0;
    for (int i = 0; i < kPassageOutcomes; ++i) passages += stats.Passages(PassageOutcome(i));
    const AtomicHistogram::Snapshot latency = stats.passageLatency.Take();
    const std::uint64_t count = latency.count - lastLatencyCount_;
    // Both stay JSON null when no passage was timed in this interval, which a page can tell from a
    // latency of 0.
    QJsonValue mean, p99;
    if (count > 0) {
        // A sum that grew from 12.0 to 12.5 seconds over 10 passages gives a mean of 50 ms.
        mean = (latency.sumSeconds - lastLatencySum_) / double(count) * 1000.0;
        // The upper bound of the bucket that holds the 99th percentile of this second.
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < latency.counts.size(); ++i) {
            seen += latency.counts[i] - (i < lastLatencyCounts_.size() ? lastLatencyCounts_[i] : 0);
            // With 200 passages the mark is 198: bucket counts of 150, 45 and 5 add up to 150, 195
            // and 200, so the third bucket's bound is reported.
            if (double(seen) >= 0.99 * double(count)) {
                // The last bucket may have no upper bound; the largest known bound then stands in,
                // and the true value may be higher.
                p99 = i < latency.upperBounds.size() ? latency.upperBounds[i] * 1000.0
                                                     : latency.upperBounds.back() * 1000.0;
                break;
            }
        }
    }
    // The difference is a rate per second only because the timer runs every 1000 ms; another
    // interval would need a division.
    const double perSecond = double(passages - lastPassages_);
    lastPassages_ = passages;
    lastLatencyCount_ = latency.count;
    lastLatencySum_ = latency.sumSeconds;
    lastLatencyCounts_ = latency.counts;
    const auto gateJson = [](const TDbGate::Stats& g) {
        return QJsonObject{{"limit", g.limit},
                           {"running", g.running},
                           {"waiting", g.waiting},
                           {"maxWaiting", g.maxWaiting},
                           {"admitted", double(g.admitted)},
                           {"waited", double(g.waited)},
                           {"waitMaxMs", double(g.waitMax.count()) / 1000.0}};
    };
    QJsonObject pool{{"size", server.Attachments()}};
    // Without a pool the object carries its size only.
    if (TDbPool* p = server.DbPool()) {
        pool["open"] = p->Open();
        pool["gate"] = gateJson(p->GetGateStats());
    }
    return {{"time", NowMs()},
            {"passagesPerSecond", perSecond},
            {"latencyMeanMs", mean},
            {"latencyP99Ms", p99},
            {"terminals", double(server.CountConnection())},
            {"registered", double(server.zrDeviceBox().RegisteredIds().size())},
            {"listening", server.ServerOnline()},
            {"gate", gateJson(server.DbGate().GetStats())},
            {"pool", pool}};
}

// Takes the sample before the lock, so that connection threads delivering lines do not wait for
// the statistics.
void ConsoleHub::Tick() {
    AssertMainThread();
    ++ticks_;
    const std::string sample = Text(Sample());
    const bool ping = ticks_ % kPingEvery == 0;
    std::lock_guard l(mutex_);
    // Samples are kept even while no page is open, so that a page opened later starts with a
    // filled history.
    if (samples_.size() >= kSamples) samples_.pop_front();
    samples_.push_back(sample);
    // Streams that ended go, and so do those whose session has ended; an open page keeps its
    // session alive.
    std::erase_if(subscribers_, [this](Subscriber& s) {
        // The order matters: a closed stream must not reach Touch, or a page that is gone would
        // keep its session alive.
        if (s.stream->Open() && sessions_.Touch(s.session)) return false;
        s.stream->Close();
        return true;
    });
    if (subscribers_.empty()) {
        // Changes nobody watched can be forgotten, as a new page starts from the current state.
        notAssignedDirty_ = chartDirty_ = devicesReload_ = false;
        return;
    }
    Push(Page::Server, 0, "sample", sample);
    if (notAssignedDirty_) {
        // Built once, because two kinds of page show the same list.
        const std::string unrecognised = NotAssignedJson();
        Push(Page::Server, 0, "unrecognised", unrecognised);
        Push(Page::Devices, 0, "unrecognised", unrecognised);
    }
    if (chartDirty_) Push(Page::Server, 0, "chart", ChartJson());
    if (devicesReload_) Push(Page::Devices, 0, "reload", "{}");
    notAssignedDirty_ = chartDirty_ = devicesReload_ = false;
    // Sends the queued events before the traces, which bypass the outbox, so that frames do not
    // overtake events queued earlier.
    FlushLocked();
    for (Subscriber& s : subscribers_) {
        if (s.page == Page::Device) SendTraces(s);
        if (ping) s.stream->Ping();
    }
}
