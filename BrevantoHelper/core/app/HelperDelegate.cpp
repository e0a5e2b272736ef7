#include "core/app/HelperDelegate.h"

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/model/HelperModel.h"
#include "core/log/Log.h"
#include "core/app/StatusItemController.h"
#include "core/app/TermSignal.h"

namespace brevanto {

namespace {

std::mutex& flushLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

std::vector<std::function<bool(Duration)>>& flushes() {
    static auto* list = new std::vector<std::function<bool(Duration)>>;
    return *list;
}

}  // namespace

void addExitFlush(std::function<bool(Duration timeout)> flush) {
    std::lock_guard guard(flushLock());
    flushes().push_back(std::move(flush));
}

void exitProcess(int status) {
    std::vector<std::function<bool(Duration)>> pending;
    {
        std::lock_guard guard(flushLock());
        pending = flushes();
    }
    // A setting changed just before the signal must not be lost; a stuck disk must not keep
    // the process alive either.
    for (const auto& flush : pending) flush(milliseconds(1000));
    // The last line (the SIGTERM one) should reach the file.
    flushLog(milliseconds(500));
    std::_Exit(status);
}

std::shared_ptr<HelperDelegate> HelperDelegate::create(const std::function<std::shared_ptr<HelperModel>()>& makeModel,
                                                       Hooks hooks) {
    return std::shared_ptr<HelperDelegate>(new HelperDelegate(makeModel(), std::move(hooks)));
}

HelperDelegate::HelperDelegate(std::shared_ptr<HelperModel> model, Hooks hooks)
    : model(std::move(model)), hooks_(std::move(hooks)) {
    if (!this->model) throw std::invalid_argument("HelperDelegate: no model");
    if (!hooks_.exit) hooks_.exit = [](int status) { exitProcess(status); };
}

void HelperDelegate::applicationDidFinishLaunching() {
    if (!model->mainLoop()->isMainThread()) std::abort();  // a programming error

    if (hooks_.registerFonts) hooks_.registerFonts();
    model->start();
    if (hooks_.makeStatusItem) statusItem = hooks_.makeStatusItem(model);
    if (hooks_.openLocalChannel) localChannel = hooks_.openLocalChannel(model, statusItem != nullptr);

    std::weak_ptr<HelperDelegate> weak = weak_from_this();
    Job handler = [weak, exit = hooks_.exit] { sigterm(weak, exit); };
    if (hooks_.installSigterm) {
        termSource = hooks_.installSigterm(std::move(handler));
    } else {
        termSource = TermSignal::install(SIGTERM, model->mainLoop(), std::move(handler));
    }
    // Ctrl+C: the same orderly end, not the abrupt default.
    Job interrupt = [weak, exit = hooks_.exit] { quitOnSignal(weak, exit, kSigintLine); };
    if (hooks_.installSigint) {
        intSource = hooks_.installSigint(std::move(interrupt));
    } else {
        intSource = TermSignal::install(SIGINT, model->mainLoop(), std::move(interrupt));
    }
}

void HelperDelegate::applicationWillTerminate() {
    if (!model->mainLoop()->isMainThread()) std::abort();
    model->stopMeter();
}

void HelperDelegate::handleSigterm() { sigterm(weak_from_this(), hooks_.exit); }

void HelperDelegate::handleSigint() { quitOnSignal(weak_from_this(), hooks_.exit, kSigintLine); }

void HelperDelegate::sigterm(const std::weak_ptr<HelperDelegate>& delegate, const std::function<void(int)>& exit) {
    quitOnSignal(delegate, exit, kSigtermLine);
}

void HelperDelegate::quitOnSignal(const std::weak_ptr<HelperDelegate>& delegate, const std::function<void(int)>& exit,
                                  const char* line) {
    if (auto self = delegate.lock()) self->model->stopMeter();
    logLast(line);
    exit(0);
}

}  // namespace brevanto
