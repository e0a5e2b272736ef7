#include "core/app/HelperDelegate.h"

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "core/model/HelperModel.h"
#include "core/log/Log.h"
#include "core/app/StatusItemController.h"
#include "core/app/TermSignal.h"

namespace brevanto {

void exitProcess(int status) {
    // The last line (the SIGTERM one) should reach the file; a stuck disk must not keep the
    // process alive.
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

    std::weak_ptr<HelperDelegate> weak = weak_from_this();
    Job handler = [weak, exit = hooks_.exit] { sigterm(weak, exit); };
    if (hooks_.installSigterm) {
        termSource = hooks_.installSigterm(std::move(handler));
    } else {
        termSource = TermSignal::install(SIGTERM, model->mainLoop(), std::move(handler));
    }
}

void HelperDelegate::applicationWillTerminate() {
    if (!model->mainLoop()->isMainThread()) std::abort();
    model->stopMeter();
}

void HelperDelegate::handleSigterm() { sigterm(weak_from_this(), hooks_.exit); }

void HelperDelegate::sigterm(const std::weak_ptr<HelperDelegate>& delegate, const std::function<void(int)>& exit) {
    if (auto self = delegate.lock()) self->model->stopMeter();
    log(kSigtermLine);
    exit(0);
}

}  // namespace brevanto
