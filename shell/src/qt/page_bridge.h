// The object each page talks to over the web channel, one per window:
// - invoke(callId, name, argsJson) runs an application command through the
//   dispatcher; the answer comes back as replied(callId, ok, payloadJson),
//   the JSON result or the error sentence as a JSON string;
// - emitEvent(target, name, payloadJson) sends a page event to one window
//   (target = its label) or to both (target empty);
// - windowCall(callId, op, argsJson) runs one of the few shell calls the
//   pages use (window control, opener, exit), answered like invoke;
// - event(name, payloadJson) carries every event to the page.
//
// Lives on the main thread; every signal is emitted there.
#pragma once

#include <functional>

#include <QObject>
#include <QString>

namespace quorvel::shell {

// What a bridge needs of the rest of the shell.
struct BridgeHost {
  // Runs a command; `answer(ok, payload_json)` is called exactly once, on
  // any thread.
  std::function<void(const QString& name, const QString& args_json,
                     std::function<void(bool ok, QString payload_json)> answer)>
      invoke;
  std::function<void(const QString& target, const QString& name, const QString& payload_json)>
      emit_event;
  // A shell call of this bridge's window; the answer as for invoke.
  std::function<void(const QString& op, const QString& args_json,
                     std::function<void(bool ok, QString payload_json)> answer)>
      window_call;
};

class PageBridge : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString label READ label CONSTANT)

 public:
  PageBridge(QString label, BridgeHost host, QObject* parent);
  QString label() const { return label_; }

  // Delivers an event to this page; safe to call from the main thread only.
  void deliver(const QString& name, const QString& payload_json) { emit event(name, payload_json); }

 public slots:
  void invoke(int call_id, const QString& name, const QString& args_json);
  void emitEvent(const QString& target, const QString& name, const QString& payload_json);
  void windowCall(int call_id, const QString& op, const QString& args_json);

 signals:
  void replied(int call_id, bool ok, const QString& payload_json);
  void event(const QString& name, const QString& payload_json);

 private:
  // An answer from any thread, handed to the main thread.
  std::function<void(bool, QString)> answer_for(int call_id);

  QString label_;
  BridgeHost host_;
};

}  // namespace quorvel::shell
