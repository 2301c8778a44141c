#include "server/UClientCore.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "common/LogClock.h"
#include "common/Utf8.h"
#include "server/zrTCPServer.h"

namespace {

// "Prisla zprava :: [%d] (%s|%s)" and its twins. The pattern is read once, left to right,
// and the texts go in unchanged: a "%s" that a terminal sends is never taken for a slot.
std::string Format(std::string_view pattern, int id, const std::string& cmd,
                   const std::string& data) {
    const std::string* const texts[] = {&cmd, &data};
    std::size_t nextText = 0;
    std::string out;
    out.reserve(pattern.size() + cmd.size() + data.size() + 8);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        if (pattern[i] == '%' && next == 'd') {
            out += std::to_string(id);
            ++i;
        } else if (pattern[i] == '%' && next == 's' && nextText < std::size(texts)) {
            out += *texts[nextText++];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::int64_t SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr const char* kDuplicateText = "Bohuzel uz je s timto ID pripojen nekdo jiny";
constexpr const char* kPassageFailedText = "Prechod :: Nepovedlo se dotazat do Databaze";

// What an answer that HandleDBAnswer has dealt with sent to the terminal.
PassageOutcome AnswerOutcome(std::int32_t idDevice, const std::string& cmd) {
    if (idDevice <= 0 || cmd.empty()) return PassageOutcome::NoAnswer;
    return cmd == "ER" ? PassageOutcome::Refused : PassageOutcome::Answered;
}

}  // namespace

// ---------------------------------------------------------------- count timer

TzrClientCoreCountTimer::TzrClientCoreCountTimer(TClientCore* AOwner) : FOwnerClientCore(AOwner) {}

void TzrClientCoreCountTimer::SetTimeoutInterval(std::uint16_t Value) {
    FTimeoutInterval = Value;
    Restart();
}

void TzrClientCoreCountTimer::SetCount(std::int32_t Value) {
    FCount = Value;
    if (Value <= 0) Expire();
}

void TzrClientCoreCountTimer::Expire() {
    DoTimerExecute();
    Restart();  // skipped when the expiry throws: the next tick tries again
}

void TzrClientCoreCountTimer::DoTimerExecute() {
    TClientCore* core = FOwnerClientCore;
    if (!core) {
        if (OnCountTimerExecute) OnCountTimerExecute(this, 0, nullptr);
        return;
    }
    if (core->ClientAutoHandleMsgToDB()) {
        if (core->DbConnected()) {
            if (core->LogTimer()) core->Log("CounterTimer :: Only CallPlanUdalosti", clr::Olive);
            core->RequestPlanovaneUdalosti();
        } else {
            core->Log("CounterTimer Execute DB :: neni aktivni databaze", clr::Red);
        }
    }
    if (core->EventsEnable() && OnCountTimerExecute)
        OnCountTimerExecute(core, core->IDperiferie(), core->Context());
}

// ---------------------------------------------------------------- file chart

TzrFileChart::TzrFileChart() {
    TickCount = [] {
        return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    };
}

void TzrFileChart::Record(std::int32_t value) {
    slistXY.push_back(logclock::DateTimeText() + "," + std::to_string(value) + "\n");
}

void TzrFileChart::Add() {
    const std::uint32_t t = TickCount();
    FActTick = t;
    ++FCountValue;
    if (std::uint32_t(t - FLastTick) < std::uint32_t(FPerSec) * 1000u) return;
    Record(FCountValue);
    FCountValue = 0;
    FLastTick = FActTick;
}

void TzrFileChart::AddToSerieSomethnig() {
    static thread_local std::mt19937 rng{std::random_device{}()};
    Record(std::uniform_int_distribution<int>(1, 1000)(rng));
}

void TzrFileChart::SaveToFile(const std::string& FileName) const {
    std::ofstream f(FileName, std::ios::app | std::ios::binary);
    for (const auto& l : slistXY) f << l;
    if (!f) throw std::runtime_error("Cannot write file \"" + FileName + "\"");
}

// ---------------------------------------------------------------- visuals

void TzrClientCoreVisuals::LocalLog(const std::string& Lmsg, TColor Lcolor) {
    if (!FEnable.load()) return;
    if (const auto display = Display())
        display->LogLine(logclock::TimeText() + " :: " + Lmsg, Lcolor);
}

bool TzrClientCoreVisuals::Report(TerminalField field, const std::string& text) {
    if (!FEnable.load()) return false;
    const auto display = Display();
    return display && display->FieldChanged(field, text);
}

bool TzrClientCoreVisuals::SetStavInList(const std::string& AText) {
    return Report(TerminalField::State, AText);
}
bool TzrClientCoreVisuals::SetInfoInList(const std::string& AText) {
    return Report(TerminalField::Info, AText);
}
bool TzrClientCoreVisuals::SetIPInList(const std::string& AText) {
    return Report(TerminalField::Address, AText);
}

void TzrClientCoreVisuals::SetDisplay(std::shared_ptr<TerminalDisplay> display) {
    std::lock_guard l(mutex_);
    display_ = std::move(display);
}

std::shared_ptr<TerminalDisplay> TzrClientCoreVisuals::Display() const {
    std::lock_guard l(mutex_);
    return display_;
}

// ---------------------------------------------------------------- client core

TClientCore::TClientCore(TzrTCPServer* AOwner, net::Context* AContext,
                         const tFDbConnectionsParams* fDbConnectionsParams)
    : FContext(AContext),
      FOwner(AOwner),
      FCountTimer(std::make_unique<TzrClientCoreCountTimer>(this)),
      FVisuals(std::make_unique<TzrClientCoreVisuals>()) {
    FCountTimer->SetTimeoutInterval(10);
    FCountTimer->Restart();
    FCountTimer->SetEnable(false);
    CPcore = std::make_unique<TCommunicationProtocol>();
    CPcore->OnMsgReceived = [this](TCommunicationProtocol*,
                                   const TCommunicationProtocolDataPtr& d) {
        CPcoreMsgReceived(d);
    };
    CPcore->OnMsgSent = [this](TCommunicationProtocol*, const TCommunicationProtocolDataPtr& d) {
        CPcoreMsgSent(d);
    };
    CPcore->OnException = [this](TCommunicationProtocol*, const std::exception& e) {
        CPcoreException(e);
    };
    CPcore->OnLog = [this](void* s, const std::string& t, std::uint32_t c) { CoreLog(s, t, c); };
    if (fDbConnectionsParams) {
        DBcore = std::make_unique<TDBcore>(*fDbConnectionsParams, 5);
        if (FOwner) DBcore->SetShared(FOwner->DbShared());
        // A terminal that leaves while it waits for its attachment needs none, and one that
        // leaves while its passage waits for a turn gets nothing journaled that it could not
        // be answered for: its link ends, and with it, at once, its claim. One that only
        // half-closed its link still reads its answer, and is served.
        if (AContext) DBcore->SetAbandoned([AContext] { return AContext->IO().PeerUnreachable(); });
        DBcore->SetOnLog(
            [this](void* s, const std::string& t, std::uint32_t c) { CoreLog(s, t, c); });
        // Switched on at registration (ActivateDatabase), not here.
    }
}

void TClientCore::ActivateDatabase() {
    if (databaseActivated_ || !DBcore) return;
    databaseActivated_ = true;
    DBcore->SetDBactive(true);
}

void TClientCore::Pin() {
    std::lock_guard l(pinMutex_);
    ++pins_;
}

void TClientCore::Unpin() {
    std::lock_guard l(pinMutex_);
    if (--pins_ == 0) unpinned_.notify_all();
}

void TClientCore::WaitUnpinned() {
    std::unique_lock l(pinMutex_);
    unpinned_.wait(l, [this] { return pins_ == 0; });
}

TClientCore::~TClientCore() {
    // The database core logs its disconnect through this core: it goes while all else lives.
    DBcore.reset();
    CPcore.reset();
    FCountTimer.reset();
    FVisuals.reset();
    FlstObjOfMsg.clear();
}

void TClientCore::Log(const std::string& text, TColor color) {
    try {
        const std::uint16_t id = FIDperiferie.load();
        const std::string who = id ? std::to_string(id) : std::string("neprirazeno");
        const std::string number = FContext ? std::to_string(FContext->Id()) : std::string("0");
        if (FVisuals)
            FVisuals->LocalLog("[" + number + "] :: ClientCore [" + who + "] :: " + text, color);
        if (FOwner && FOwner->zrDeviceBox().Enable()) {
            const std::string peer =
                FContext ? FContext->PeerIP() + ":" + std::to_string(FContext->PeerPort()) : ":0";
            FOwner->zrDeviceBox().AddLog("[" + number + "] :: " + peer + " :: [" +
                                         logclock::DateTimeText() + "] :: ClientCore [" + who +
                                         "] :: " + text);
        }
    } catch (const std::exception&) {
        // A log line that cannot be written is lost; the connection goes on.
    }
}

void TClientCore::Send(const std::string& data, const std::string& cmd) {
    CPcore->Send_Msg(FContext->IO(), data, FIDperiferie.load(), cmd);
}

void TClientCore::ContextConnect(net::Context& AContext) {
    AContext.IO().SetWriteTimeout(FOwner ? FOwner->WriteTimeout.load() : 30000);
    Log("Client connection established from ip: " + AContext.PeerIP() + ":" +
            std::to_string(AContext.PeerPort()),
        clr::Blue);
}

bool TClientCore::ContextExecute(net::Context& AContext) {
    bool handled = false;
    try {
        try {
            LastPacket = CPcore->Receive_Msg(AContext.IO(), FReadTimeoutInterval.load());
            handled = LastPacket != nullptr;
            if (handled) lastFrameAt_ = SteadyNanos();
            if (LastPacket && !LastPacket->BadData.empty()) {
                // Relayed as empty text, as ever; the bytes themselves are kept here.
                Log(Format("Data nejsou platne UTF-8, predany jako prazdny text :: [%d] (%s|%s)",
                           LastPacket->IDperiferie, LastPacket->cmd,
                           utf8::Escape(LastPacket->BadData, utf8::Escaping::Bytes)),
                    clr::Red);
            }
            if (FIDprirazeno.load() && LastPacket) {
                ResetEcho();
                if (!AContext.Connected()) {
                    // The link is known dead (a write failed or it was ended): its answer
                    // could not reach the terminal, which will send the message again.
                    ReportNotRelayed(*LastPacket);
                } else if (FClientAutoHandleMsgToDB.load()) {
                    if (!DbConnected()) {
                        Log("DB neni dostupna :: execute", clr::Red);
                    } else if (!EnterPassage()) {
                        // The server ends this link: nothing more is journaled for it.
                        ReportNotRelayed(*LastPacket);
                    } else {
                        struct Leave {
                            TClientCore& core;
                            ~Leave() { core.LeavePassage(); }
                        } leave{*this};
                        CallPrechod(AContext);
                    }
                }
            }
        } catch (const net::ReadTimeoutError&) {
            // Link silence. A write that the terminal did not drain has ended the link and
            // is reported below like any other failure.
            ReadTimedOut();
        }
    } catch (const std::exception& e) {
        Log(std::string("Context Execute Exception: ") + e.what(), clr::Red);
        return false;
    }
    return handled;
}

void TClientCore::ReadTimedOut() {
    if (!FUzSePosilaloEchoEE) {
        Send("", "EE");
        Log("Send ECHO to client", clr::Silver);
        FUzSePosilaloEchoEE = true;
        return;
    }
    if (FReadTimeoutCount > 0) {
        if (FLogSelf.load())
            Log("Problem se spojenim (kabelaz) :: pocet zbyvajicich pokusu do odpojeni: " +
                    std::to_string(FReadTimeoutCount),
                clr::Blue);
        --FReadTimeoutCount;
    } else {
        if (FLogSelf.load()) Log("Problem se spojenim (kabelaz) :: odpojit ", clr::Red);
        FContext->Disconnect();
        FReadTimeoutCount = FReadTimeoutCountInterval.load();
    }
    FUzSePosilaloEchoEE = false;
}

void TClientCore::ResetEcho() {
    FReadTimeoutCount = FReadTimeoutCountInterval.load();
    FUzSePosilaloEchoEE = false;
}

void TClientCore::CPcoreMsgReceived(const TCommunicationProtocolDataPtr& Adata) {
    if (FIDprirazeno.load()) {
        if (FLogSelf.load())
            Log(Format("Prisla zprava :: [%d] (%s|%s)", Adata->IDperiferie, Adata->cmd,
                       Adata->MsgData),
                clr::Lime);
        if (FEventsEnable.load() && OnMsgReceived)
            OnMsgReceived(this, Adata->MsgData, Adata->cmd, Adata->IDperiferie, FContext);
        return;
    }
    // Counted before the device list shows it: a connection accepted in between must not be
    // refused as one too many unregistered for a registration that has already happened.
    if (FOwner) FOwner->NoteRegistration(+1);
    const Refusal refusal = FOwner ? Register(Adata->IDperiferie) : Refusal::Duplicate;
    const bool accepted = refusal == Refusal::None;
    if (!accepted && FOwner) FOwner->NoteRegistration(-1);
    FIDprirazeno.store(accepted);
    if (accepted) {
        Log("ID zaregistorvano", clr::Lime);
        if (FOwner && CPcore->Trace())
            FOwner->FrameTraces().Attach(Adata->IDperiferie, CPcore->Trace());
        SetIDperiferie(Adata->IDperiferie);
        ActivateDatabase();  // after the registration's event, which must not wait for it
        return;
    }
    if (refusal == Refusal::Duplicate) {
        Log("ID jiz registorvano > NELZE", clr::Lime);
        CPcore->Send_Msg(FContext->IO(), kDuplicateText, Adata->IDperiferie, "M");
    } else {
        // The terminal tries again, at this node or, behind a balancer, at another.
        Log("ID neregistrovano :: claim not made", clr::Red);
        CPcore->Send_Msg(FContext->IO(), kPassageFailedText, Adata->IDperiferie, "M");
    }
    FContext->IO().CloseGracefully();
    FContext->Disconnect();
}

TClientCore::Refusal TClientCore::Register(std::uint16_t id) {
    TzrDeviceBox& box = FOwner->zrDeviceBox();
    if (!box.AddDevice(id, FContext)) {
        if (id == 0 || !FOwner->TakeOverStale.load()) return Refusal::Duplicate;
        Log("TakeOverStale :: ID " + std::to_string(id) +
                " is held by another link here: probing it with EE",
            clr::Blue);
        if (FOwner->ProbeHolder(id, FContext) == TzrTCPServer::ProbeOutcome::Answered ||
            !box.AddDevice(id, FContext))
            return Refusal::Duplicate;
    }
    TClusterNode* cluster = FOwner->Cluster();
    if (!cluster) return Refusal::None;
    if (!cluster->MayRegister()) {
        Log(std::string("Cluster :: lease ") + TClusterNode::LeaseName(cluster->State()) +
                " :: registration refused",
            clr::Red);
        box.DeleteDevice(id, FContext);
        return Refusal::Unavailable;
    }
    TClaimResult claim = cluster->Claim(id);
    if (claim.kind == TClaimResult::Kind::Held && !claim.holder.empty() &&
        FOwner->TakeOverStale.load()) {
        Log("TakeOverStale :: ID " + std::to_string(id) + " is held by node " + claim.holder +
                ": asking it to probe its link",
            clr::Blue);
        if (cluster->AskHolderToProbe(id, claim.holder, TzrTCPServer::kPeerProbeWait))
            claim = cluster->Claim(id);
    }
    if (claim.kind == TClaimResult::Kind::Claimed) {
        claimEpoch_ = claim.epoch;
        return Refusal::None;
    }
    if (claim.kind == TClaimResult::Kind::Held)
        Log("Cluster :: ID " + std::to_string(id) + " is served by node " +
                (claim.holder.empty() ? std::string("(claim open)") : claim.holder),
            clr::Lime);
    box.DeleteDevice(id, FContext);
    return claim.kind == TClaimResult::Kind::Held ? Refusal::Duplicate : Refusal::Unavailable;
}

bool TClientCore::ClusterMayRelay() const {
    const TClusterNode* cluster = FOwner ? FOwner->Cluster() : nullptr;
    return !claimLost_.load() && (!cluster || cluster->MayRelay());
}

std::optional<TClaimFence> TClientCore::Fence() const {
    const TClusterNode* cluster = FOwner ? FOwner->Cluster() : nullptr;
    if (!cluster) return std::nullopt;
    return cluster->Fence(FIDperiferie.load(), claimEpoch_.load());
}

void TClientCore::FenceRefused(TDbOutcome outcome, const char* what) {
    ++FCountNotExecutedSQL;
    if (TClusterNode* cluster = FOwner ? FOwner->Cluster() : nullptr)
        ++cluster->GetStats().fenceRefusals;
    if (outcome == TDbOutcome::ClaimLost) {
        const std::string text = std::string("Cluster :: ") + what + " of ID " +
                                 std::to_string(FIDperiferie.load()) +
                                 " not relayed: another node serves the ID now: link closed";
        Log(text, clr::Red);
        if (FOwner) FOwner->Log("[" + std::to_string(FContext->Id()) + "] " + text, clr::Orange);
        MarkClaimLost();
        // Ended by the thread that made the operation, once it leaves it (LeavePassage).
        std::lock_guard l(endMutex_);
        closing_ = true;
        sdOwed_ = true;
        closeOwed_ = true;
    } else {
        Log(std::string("Cluster :: ") + what +
                " not relayed: the node's lease is not valid by the database's clock",
            clr::Red);
    }
}

bool TClientCore::EnterPassage() {
    std::lock_guard l(endMutex_);
    if (closing_) return false;
    ++busy_;
    return true;
}

void TClientCore::LeavePassage() {
    bool sd = false, close = false;
    {
        std::lock_guard l(endMutex_);
        if (--busy_ > 0) return;
        sd = std::exchange(sdOwed_, false);
        close = std::exchange(closeOwed_, false);
    }
    if (sd) SendDisconnectDemand();
    if (close) {
        FContext->IO().CloseGracefully();
        FContext->Disconnect();
    }
}

bool TClientCore::AnswerOwed() {
    std::lock_guard l(endMutex_);
    return busy_ > 0;
}

void TClientCore::DemandDisconnect(bool thenClose) {
    {
        std::lock_guard l(endMutex_);
        // Once told "SD" the terminal is answered nothing more: a frame after it would be
        // journaled with no answer that the terminal still waits for.
        closing_ = true;
        if (busy_ > 0) {
            // The answer first; the thread that gives it sends what is owed.
            sdOwed_ = true;
            closeOwed_ = closeOwed_ || thenClose;
            return;
        }
    }
    SendDisconnectDemand();
    if (thenClose) {
        FContext->IO().CloseGracefully();
        FContext->Disconnect();
    }
}

void TClientCore::EndLink() {
    {
        std::lock_guard l(endMutex_);
        closing_ = true;
        if (busy_ > 0) {
            closeOwed_ = true;
            return;
        }
    }
    FContext->IO().CloseGracefully();
    FContext->Disconnect();
}

void TClientCore::SendDisconnectDemand() {
    if (!FContext || !FContext->Connected()) return;
    try {
        const net::WriteBound bound(
            std::chrono::milliseconds(FOwner ? FOwner->MainThreadWriteTimeout.load() : 200));
        CPcore->Send_Msg(FContext->IO(), "",
                         std::uint16_t(FOwner ? FOwner->IDServruPeriferie.load() : 0), "SD");
    } catch (const std::exception&) {
        if (FOwner)
            FOwner->Log("Nepovedlo se odeslat Contextu zpravu, protoze uz nejspis neni pripojen",
                        clr::Orange);
    }
}

bool TClientCore::ProbeEcho(std::chrono::milliseconds wait) {
    const std::int64_t sent = SteadyNanos();
    try {
        const net::WriteBound bound(
            std::chrono::milliseconds(FOwner ? FOwner->MainThreadWriteTimeout.load() : 200));
        Send("", "EE");
    } catch (const std::exception&) {
        return false;  // a link that cannot take four bytes is not alive
    }
    Log("Send ECHO to client", clr::Silver);
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
        if (lastFrameAt_.load() > sent) return true;
        if (!FContext->Connected()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lastFrameAt_.load() > sent;
}

void TClientCore::SetIDperiferie(std::uint16_t Value) {
    if (FIDperiferie.load() != 0 || Value == 0) return;
    FIDperiferie.store(Value);
    FIDprirazeno.store(true);
    DoIDReceive();
}

void TClientCore::DoIDReceive() {
    FCountTimer->SetEnable(true);
    if (FLogSelf.load()) Log("Prislo ID", clr::Lime);
    if (FEventsEnable.load() && OnIDreceive) OnIDreceive(this, FIDperiferie.load(), FContext);
}

void TClientCore::CPcoreMsgSent(const TCommunicationProtocolDataPtr& Adata) {
    if (FLogSelf.load())
        Log(Format("Odesla zprava :: [%d] (%s|%s)", Adata->IDperiferie, Adata->cmd, Adata->MsgData),
            clr::Lime);
    if (FEventsEnable.load() && OnMsgSent)
        OnMsgSent(this, Adata->MsgData, Adata->cmd, Adata->IDperiferie, FContext);
}

void TClientCore::CPcoreException(const std::exception& AException) {
    if (FEventsEnable.load() && OnException) OnException(FContext, AException);
    Log(std::string("CommunicationProtocol :: Exception: ") + AException.what(), clr::Red);
}

void TClientCore::CoreLog(void* Sender, const std::string& text, TColor color) {
    if (DBcore && Sender == DBcore.get()) {
        if (FLogDatabaseCore.load()) Log(text, color);
    } else if (Sender == CPcore.get()) {
        if (FLogCommunicationProtocol.load()) Log(text, color);
    }
}

void TClientCore::ContextDisconnect(net::Context& AContext) {
    FCountTimer->SetEnable(false);
    const bool registered = FIDprirazeno.load() && FOwner;
    TClusterNode* const cluster = FOwner ? FOwner->Cluster() : nullptr;
    // While the lease has run out the claim may be another node's already; the check of
    // the claims after the renewal, or the clean-up of stale claims, deletes what is left.
    const bool relay = ClusterMayRelay();
    // A node lets the identifier go only after the closing passage, which deletes the claim
    // in its transaction: a new link of the terminal would otherwise take the claim over
    // with a newer epoch first, and this link's closing passage could not be journaled.
    if (registered && !cluster) FOwner->zrDeviceBox().DeleteDevice(FIDperiferie.load(), &AContext);
    Log("Client connection removed from ip: " + AContext.PeerIP() + ":" +
            std::to_string(AContext.PeerPort()),
        clr::Blue);
    if (!AContext.IO().InputBufferIsEmpty()) Log("ServerInputBuffer NEPRAZDNY", clr::Orange);
    bool claimEnded = !relay;
    if (FIDprirazeno.load() && FClientAutoHandleMsgToDB.load()) {
        bool written = false;
        if (!relay)
            Log("Cluster :: closing passage not relayed: this node does not serve the ID now",
                clr::Red);
        else if (DbConnected())
            claimEnded = CallPrechod_abstractDisconnect(written);
        else
            Log("DB neni dostupna :: abstrDisconnect", clr::Red);
        if (!written && FOwner && FOwner->Stopping()) FOwner->NoteClosingNotWritten();
    }
    if (registered) {
        if (cluster) {
            if (!claimEnded) cluster->Release(FIDperiferie.load(), claimEpoch_.load());
            FOwner->zrDeviceBox().DeleteDevice(FIDperiferie.load(), &AContext);
        }
        FOwner->NoteRegistration(-1);
        if (CPcore) FOwner->FrameTraces().Detach(FIDperiferie.load(), CPcore->Trace().get());
    }
    if (DBcore) DBcore->SetDBactive(false);
    Log("Pocet nepovedenych SQL dotazu: " + std::to_string(FCountNotExecutedSQL.load()),
        clr::Silver);
    Log("Pocet prijatych zprav: " + std::to_string(CountMsgReceived()), clr::Silver);
    FVisuals->SetInfoInList("Pocet prijatych zprav: " + std::to_string(CountMsgReceived()));
}

// ---------------------------------------------------------------- dialogues with the database

void TClientCore::CallPrechod(net::Context& AContext) {
    const TCommunicationProtocolDataPtr packet = LastPacket;
    if (!packet || packet->cmd == "EO" || packet->cmd == "EE") return;
    PassageRecord record(FOwner ? &FOwner->Stats() : nullptr);
    TMsgData msg;
    msg.IdDevice = packet->IDperiferie;
    msg.cmd = packet->cmd;
    msg.data = packet->MsgData;
    const bool mayRelay = ClusterMayRelay();
    if (!mayRelay) Log("Cluster :: lease not valid: passage not relayed", clr::Red);
    const std::optional<TClaimFence> fence = Fence();
    const TDbOutcome outcome =
        mayRelay ? DBcore->Passage(msg, {.fence = fence ? &*fence : nullptr}) : TDbOutcome::Failed;
    if (outcome == TDbOutcome::Done) {
        HandleDBAnswer("CallPrechod :: ", msg.IdDevice, msg.cmd, msg.data, msg.ReturningStav,
                       AContext);
        record.outcome = AnswerOutcome(msg.IdDevice, msg.cmd);
    } else if (outcome == TDbOutcome::TerminalLeft) {
        // Nobody is left to answer, and the database was healthy for all it knows.
        record.outcome = PassageOutcome::SendFailure;
        Log("Prechod :: spojeni ukonceno pred dotazem do Databaze :: nic nezapsano", clr::Orange);
    } else if (outcome != TDbOutcome::Failed) {
        record.outcome = PassageOutcome::DatabaseFailure;
        FenceRefused(outcome, "passage");
        Send(kPassageFailedText, "M");
    } else {
        record.outcome = PassageOutcome::DatabaseFailure;
        ++FCountNotExecutedSQL;
        Log(kPassageFailedText, clr::Green);
        Send(kPassageFailedText, "M");
    }
}

void TClientCore::HandleDBAnswer(const std::string& APrefix, std::int32_t AIdDevice,
                                 const std::string& ACmd, const std::string& AData,
                                 const std::string& AStav, net::Context& AContext) {
    if (AIdDevice <= 0) {
        if (FLogSelf.load()) Log(APrefix + "chyba, ID device je mansi nez 0", clr::Red);
        return;
    }
    if (!ACmd.empty()) {
        if (ACmd != "ER") {
            CPcore->Send_Msg(AContext.IO(), AData, FIDperiferie.load(), ACmd);
            const std::string text = "DB odeslal (" + ACmd + "|" + AData + ")";
            FVisuals->SetInfoInList(text);
            if (FLogSelf.load()) Log(APrefix + text, clr::Silver);
        } else {
            if (FLogSelf.load()) Log(APrefix + "DB Err: " + AData, clr::Silver);
            FVisuals->SetInfoInList("DB Err: " + AData);
        }
    } else if (!AData.empty()) {
        if (FLogSelf.load()) Log(APrefix + "DB Msg: " + AData, clr::Silver);
        FVisuals->SetInfoInList("DB Msg: " + AData);
    }
    FVisuals->SetStavInList(AStav);
}

bool TClientCore::CallPrechod_abstractDisconnect(bool& written) {
    written = false;
    if (FIDperiferie.load() == 0) return false;
    TMsgData msg;
    msg.IdDevice = FIDperiferie.load();
    msg.cmd = "SD";
    const std::optional<TClaimFence> fence = Fence();
    const TDbOutcome outcome =
        DBcore->Passage(msg, {.fence = fence ? &*fence : nullptr, .closing = true});
    written = outcome == TDbOutcome::Done;
    if (outcome == TDbOutcome::Done) {
        if (FLogSelf.load()) Log("Call Abstr Prechod", clr::Green);
        FVisuals->SetStavInList(msg.ReturningStav);
    } else if (outcome == TDbOutcome::LeaseLapsed || outcome == TDbOutcome::ClaimLost) {
        FenceRefused(outcome, "closing passage");
    } else {
        ++FCountNotExecutedSQL;
        Log("Abstract Prechod :: Nepovedlo se dotazat do Databaze", clr::Green);
        // The link has usually ended by now: the outage answer is for one that has not, and
        // a write that fails must not cut the rest of the disconnect short (the registry
        // entry, the claim and the count of unwritten closing passages come after it).
        if (FContext && FContext->Connected()) {
            try {
                Send(kPassageFailedText, "M");
            } catch (const std::exception& e) {
                Log(std::string("Abstract Prechod :: M not sent :: ") + e.what(), clr::Orange);
            }
        }
    }
    FVisuals->SetInfoInList("-");
    // Under a claim the passage's transaction deleted it, or the claim was not this link's
    // any more: nothing is left to release either way.
    return fence && outcome != TDbOutcome::Failed;
}

void TClientCore::ReportUndelivered(const TMsgDataClass& item, const std::string& reason) {
    const std::string text = "Planovana udalost pro zarizeni " + std::to_string(item.IdDevice) +
                             " nebyla dorucena :: (" + item.cmd + "|" + item.data +
                             ") :: " + reason;
    Log(text, clr::Red);
    if (FOwner) FOwner->ReportError(">TimerServer", text);
}

void TClientCore::ReportNotRelayed(const TCommunicationProtocolData& frame) {
    Log(Format("Spojeni ukonceno, zprava nepredana do databaze :: [%d] (%s|%s)", frame.IDperiferie,
               frame.cmd, frame.MsgData),
        clr::Red);
}

void TClientCore::RequestPlanovaneUdalosti() {
    if (!FOwner) {
        CallPlanovaneUdalosti();
        return;
    }
    if (FIDperiferie.load() == 0 || !FCallPlanovneUdalosti_MamTamZaznam.load()) return;
    // The previous fetch has not ended: this one would only queue behind it.
    if (fetchQueued_.exchange(true)) {
        ++FOwner->Stats().plannedFetchesSkipped;
        return;
    }
    // The pin keeps the core alive until the job has run, or has been dropped at shutdown.
    auto pin = std::make_shared<PinnedCore>(*this);
    TzrTCPServer* owner = FOwner;
    // Moved into the job: the worker is then its only owner, and lets it go when done.
    const bool posted = owner->DbWorkers().Post([pin = std::move(pin), owner] {
        TClientCore& core = **pin;
        struct Done {
            std::atomic<bool>& queued;
            ~Done() { queued = false; }
        } done{core.fetchQueued_};
        // A worker serves every terminal: a terminal that does not read holds it only briefly.
        const net::WriteBound bound(
            std::chrono::milliseconds(owner->MainThreadWriteTimeout.load()));
        try {
            core.CallPlanovaneUdalosti();
        } catch (const std::exception& e) {
            owner->ReportTickFailure(e);
        }
    });
    if (!posted) fetchQueued_ = false;
}

void TClientCore::CallPlanovaneUdalosti() {
    if (FIDperiferie.load() == 0 || !FCallPlanovneUdalosti_MamTamZaznam) return;
    // Events are fetched only for a link that can take them now: once fetched they are
    // marked in the database, and a link that is dead or blocked in a write would lose
    // them. The flag stays, so the next expiry tries again.
    if (!FContext || !FContext->Connected() || FContext->IO().WritePending()) return;
    // Only the node that holds the claim fetches, and only while its lease is valid: the
    // events go out exactly once across the nodes.
    if (!ClusterMayRelay()) return;
    // The fetch answers the terminal: a link that the server ends gets its events first.
    if (!EnterPassage()) return;
    struct Leave {
        TClientCore& core;
        ~Leave() { core.LeavePassage(); }
    } leave{*this};
    struct Emptied {  // the fetched list never outlives one fetch, whatever happens
        std::vector<std::unique_ptr<TMsgDataClass>>& list;
        ~Emptied() { list.clear(); }
    } emptied{FlstObjOfMsg};
    const std::optional<TClaimFence> fence = Fence();
    const TDbOutcome outcome =
        DBcore->PlannedEvents(FIDperiferie.load(), FlstObjOfMsg, fence ? &*fence : nullptr);
    if (outcome == TDbOutcome::LeaseLapsed || outcome == TDbOutcome::ClaimLost) {
        FenceRefused(outcome, "planned events");
        Send("PlanUdalosti :: Nepovedlo se dotazat do Databaze", "M");
    } else if (outcome == TDbOutcome::Done) {
        for (std::size_t i = 0; i < FlstObjOfMsg.size(); ++i) {
            const TMsgDataClass& item = *FlstObjOfMsg[i];
            try {
                if (FLogSelf.load()) Log("Call PlanovaneUdalosti SEND", clr::Grey);
                HandleDBAnswer("Call PlanUdalosti :: ", item.IdDevice, item.cmd, item.data,
                               item.ReturningStav, *FContext);
            } catch (const std::exception& e) {
                // Fetched, so gone from the database: the operator must see each one that
                // did not go out, to queue it again.
                for (std::size_t j = i; j < FlstObjOfMsg.size(); ++j) {
                    const TMsgDataClass& lost = *FlstObjOfMsg[j];
                    if (lost.IdDevice > 0 && !lost.cmd.empty() && lost.cmd != "ER")
                        ReportUndelivered(lost, e.what());
                }
                throw;
            }
            if (FOwner && AnswerOutcome(item.IdDevice, item.cmd) == PassageOutcome::Answered)
                ++FOwner->Stats().plannedEventsDelivered;
        }
        FCallPlanovneUdalosti_MamTamZaznam = false;
    } else {
        ++FCountNotExecutedSQL;
        Log("PlanUdalosti :: Nepovedlo se dotazat do Databaze", clr::Green);
        Send("PlanUdalosti :: Nepovedlo se dotazat do Databaze", "M");
    }
}
