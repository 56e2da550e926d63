// The agent-action endpoints of the appliance client.
#include "appliance/agent_actions.h"

#include <string_view>

#include "appliance/client.h"

namespace vostrel::appliance {
namespace {

using models::AgentActionTask;

// Holds the fields of the pending listing that GetPendingAgentActions acts on. success stays false
// unless the body says true, so a null document or an empty object is reported as an unsuccessful
// response.
struct PendingResponse {
  bool success = false;
  std::vector<AgentActionTask> actions;
  std::string error;
};

// Names the JSON kind of a value for the mismatch error. Null never arrives here, because member()
// drops null members, null actions elements are accepted and a null document returns early.
std::string_view kindOf(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  return "object";
}

// For a "success" member holding a string, the text reads "json: cannot unmarshal string into
// field success of type bool".
Error typeMismatch(const Json& got, std::string_view field, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", kindOf(got), field, want);
}

// The listing must be an object whose known members have their types; null
// stands for an absent member, as it does for the appliance.
Result<PendingResponse> parsePending(std::string_view body) {
  // A body that is not JSON fails here, and the caller wraps it as a parse failure.
  Result<Json> doc = ParseJSON(body);
  if (!doc) return Fail(doc.error());
  PendingResponse out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return Fail(typeMismatch(*doc, "(response)", "object"));

  // Returns nullptr both for an absent key and for a null value, so every check below treats the
  // two alike.
  auto member = [&](const char* key) -> const Json* {
    auto it = doc->find(key);
    return it == doc->end() || it->is_null() ? nullptr : &*it;
  };
  if (const Json* v = member("success")) {
    if (!v->is_boolean()) return Fail(typeMismatch(*v, "success", "bool"));
    out.success = v->get<bool>();
  }
  // count is only type-checked and never stored. A value such as 2.5 fails, while any integer
  // passes, whatever the length of actions.
  if (const Json* v = member("count"); v && !v->is_number_integer()) {
    return Fail(typeMismatch(*v, "count", "int"));
  }
  if (const Json* v = member("error")) {
    if (!v->is_string()) return Fail(typeMismatch(*v, "error", "string"));
    out.error = v->get<std::string>();
  }
  if (const Json* v = member("actions")) {
    if (!v->is_array()) return Fail(typeMismatch(*v, "actions", "array"));
    for (const Json& element : *v) {
      // Null elements are kept and become all-default tasks through FromJson, so the result has
      // one task per array element.
      if (!element.is_object() && !element.is_null()) {
        return Fail(typeMismatch(element, "actions", "array of objects"));
      }
      out.actions.push_back(AgentActionTask::FromJson(element));
    }
  }
  return out;
}

// The report body: members in key order, output data only when it has some.
Result<std::string> reportPayload(Json payload, const Json& outputData) {
  // Output data that is not an object, or is an empty object, is left out, so the "output_data"
  // key appears only when it has content.
  if (outputData.is_object() && !outputData.empty()) payload["output_data"] = outputData;
  // A value that UnsupportedJSONValue rejects ends the call with that error, before any request is
  // built.
  if (auto err = UnsupportedJSONValue(payload)) return Fail(*err);
  return EncodeJSON(payload);
}

// Holds the fields shared by the complete and fail reports; FailAgentAction adds error_message to
// them before encoding.
Json reportFields(const std::string& stdoutText, const std::string& stderrText, int exitCode) {
  Json payload = Json::object();
  payload["stdout"] = stdoutText;
  payload["stderr"] = stderrText;
  payload["exit_code"] = exitCode;
  return payload;
}

}  // namespace

Result<std::vector<AgentActionTask>> Client::GetPendingAgentActions(
    const Context& ctx, const std::string& machineUUID) {
  Result<std::string> body =
      retryableGet(ctx, fmt::format("/api/v1/servers/{}/agent-actions/pending", machineUUID));
  if (!body) return Fail(Error::Wrap("failed to get pending agent actions", body.error()));
  // An empty 200 body counts as no pending actions rather than as a parse error.
  if (body->empty()) return std::vector<AgentActionTask>{};

  Result<PendingResponse> parsed = parsePending(*body);
  if (!parsed) return Fail(Error::Wrap("failed to parse agent actions response", parsed.error()));
  // The success flag decides the outcome: when it is true, any error text is ignored; when it is
  // false, a non-empty error text becomes "server error: <text>".
  if (parsed->success) return std::move(parsed->actions);
  if (!parsed->error.empty()) return Fail(Errorf("server error: {}", parsed->error));
  return Fail(Error("server returned unsuccessful response"));
}

Status Client::PickupAgentAction(const Context& ctx, const std::string& machineUUID,
                                 const std::string& actionUUID) {
  // The claim posts an empty JSON object and runs under the same retry policy as every other POST.
  auto res = retryablePost(
      ctx, fmt::format("/api/v1/servers/{}/agent-actions/{}/pickup", machineUUID, actionUUID),
      "{}");
  if (!res) return Fail(Wrapf(res.error(), "failed to pickup agent action {}", actionUUID));
  return {};
}

Status Client::CompleteAgentAction(const Context& ctx, const std::string& machineUUID,
                                   const std::string& actionUUID, const std::string& stdoutText,
                                   const std::string& stderrText, int exitCode,
                                   const Json& outputData) {
  // The payload is encoded first, so a marshal failure returns before anything reaches the
  // network.
  auto payload = reportPayload(reportFields(stdoutText, stderrText, exitCode), outputData);
  if (!payload) return Fail(Error::Wrap("failed to marshal payload", payload.error()));
  auto res = retryablePost(
      ctx, fmt::format("/api/v1/servers/{}/agent-actions/{}/complete", machineUUID, actionUUID),
      *payload);
  if (!res) return Fail(Wrapf(res.error(), "failed to complete agent action {}", actionUUID));
  return {};
}

Status Client::FailAgentAction(const Context& ctx, const std::string& machineUUID,
                               const std::string& actionUUID, const std::string& errorMessage,
                               const std::string& stdoutText, const std::string& stderrText,
                               int exitCode, const Json& outputData) {
  Json fields = reportFields(stdoutText, stderrText, exitCode);
  fields["error_message"] = errorMessage;
  auto payload = reportPayload(std::move(fields), outputData);
  if (!payload) return Fail(Error::Wrap("failed to marshal payload", payload.error()));
  auto res = retryablePost(
      ctx, fmt::format("/api/v1/servers/{}/agent-actions/{}/fail", machineUUID, actionUUID),
      *payload);
  if (!res) return Fail(Wrapf(res.error(), "failed to fail agent action {}", actionUUID));
  return {};
}

}  // namespace vostrel::appliance
