/*
 * Forwards each of the five operations to the held engine connector through std::visit, then
 * passes any error through masked() so that the connection's secrets registered with
 * mask_secrets() are redacted from its text. test_connection also redacts its success message.
 * capabilities() and engine() return no text, so nothing is masked there.
 */
#include "connectors/handle/connector_handle.h"

#include "core/redact.h"

namespace quorvane::connectors {

ConnectorResult<ConnectionDiagnostics> ConnectorHandle::test_connection() const {
  auto r = masked(std::visit([](const auto& c) { return c.test_connection(); }, v_));
  // A successful test still carries server-written text, so its message is redacted as well.
  if (r && !secrets_.empty()) {
    std::vector<std::string_view> known(secrets_.begin(), secrets_.end());
    r->message = redact_secrets(r->message, known);
  }
  return r;
}

ConnectorResult<std::vector<ExplorerNode>> ConnectorHandle::browse(const ObjectPath& path) const {
  return masked(std::visit([&](const auto& c) { return c.browse(path); }, v_));
}

ConnectorResult<ObjectStructure> ConnectorHandle::describe_object(const ObjectPath& path) const {
  return masked(std::visit([&](const auto& c) { return c.describe_object(path); }, v_));
}

ConnectorResult<QueryResult> ConnectorHandle::fetch_data(
    const ObjectPath& path, const FetchOptions& options,
    const runtime::CancellationToken& cancel) const {
  return masked(std::visit([&](const auto& c) { return c.fetch_data(path, options, cancel); }, v_));
}

ConnectorResult<QueryResult> ConnectorHandle::execute(
    const ExecuteRequest& request, const runtime::CancellationToken& cancel) const {
  return masked(std::visit([&](const auto& c) { return c.execute(request, cancel); }, v_));
}

ConnectorCapabilities ConnectorHandle::capabilities() const {
  // Returns no text, so it is not masked.
  return std::visit([](const auto& c) { return c.capabilities(); }, v_);
}

ConnectorError ConnectorHandle::masked(const ConnectorError& e) const {
  // With no secrets or an empty text, the error is returned unchanged. Otherwise only the text is
  // replaced, and the kind and flags stay as they were.
  if (secrets_.empty() || e.text().empty()) return e;
  std::vector<std::string_view> known(secrets_.begin(), secrets_.end());
  return e.with_text(redact_secrets(e.text(), known));
}

EngineKind ConnectorHandle::engine() const {
  // Read from the held type's static kEngine, which each alternative in Variant must declare.
  return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::kEngine; }, v_);
}

}  // namespace quorvane::connectors
