#include "page_bridge.h"

#include <QMetaObject>
#include <QPointer>
#include <QThread>

namespace quorvel::shell {

PageBridge::PageBridge(QString label, BridgeHost host, QObject* parent)
    : QObject(parent), label_(std::move(label)), host_(std::move(host)) {}

std::function<void(bool, QString)> PageBridge::answer_for(int call_id) {
  QPointer<PageBridge> self(this);
  return [self, call_id](bool ok, QString payload) {
    // Main-thread commands answer at once; task commands answer on a
    // run-time thread and are queued to the bridge's (main) thread. An
    // answer for a bridge that is gone (only at exit) is dropped.
    if (self && QThread::currentThread() == self->thread()) {
      emit self->replied(call_id, ok, payload);
      return;
    }
    QMetaObject::invokeMethod(
        self.data(),
        [self, call_id, ok, payload = std::move(payload)] {
          if (self) emit self->replied(call_id, ok, payload);
        },
        Qt::QueuedConnection);
  };
}

void PageBridge::invoke(int call_id, const QString& name, const QString& args_json) {
  host_.invoke(name, args_json, answer_for(call_id));
}

void PageBridge::emitEvent(const QString& target, const QString& name, const QString& payload_json) {
  host_.emit_event(target, name, payload_json);
}

void PageBridge::windowCall(int call_id, const QString& op, const QString& args_json) {
  host_.window_call(op, args_json, answer_for(call_id));
}

}  // namespace quorvel::shell
