/*
 * Names, prints and decodes the envelopes carried by hand frames. decode_message sorts the source
 * and destination module bytes into sides and picks the one envelope type for that pair. It
 * decodes the payload through decode_proto, which logs and wraps any DecodeError; a pair without
 * an envelope throws InvalidModule. ProtoMessage keeps the envelope in a variant whose index is
 * its Variant, so names, text forms and JSON all come from the variant and the shared pb::Message
 * view. The ProtoDecodeError factories give each failure its kind, its text form and the numbers
 * it reports.
 */
#include "proto/envelope.h"

#include <fmt/ranges.h>

#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "proto/text_form.h"

namespace nimbal::proto {

// ------------------------------------------------------------ ProtoMessage

std::string_view variant_name(ProtoMessage::Variant v) {
  // Names follow the Variant enum, and a value outside it reads as "?".
  switch (v) {
    case ProtoMessage::Variant::App2Mtr: return "App2Mtr";
    case ProtoMessage::Variant::App2McuStd: return "App2McuStd";
    case ProtoMessage::Variant::App2McuPrem: return "App2McuPrem";
    case ProtoMessage::Variant::Mtr2App: return "Mtr2App";
    case ProtoMessage::Variant::Mcu2AppStd: return "Mcu2AppStd";
    case ProtoMessage::Variant::Mcu2AppPrem: return "Mcu2AppPrem";
    case ProtoMessage::Variant::Mcu2Mtr: return "Mcu2Mtr";
    case ProtoMessage::Variant::Mtr2Mcu: return "Mtr2Mcu";
  }
  return "?";
}

std::string_view ProtoMessage::variant_name() const { return proto::variant_name(variant()); }

// Every alternative is a pb::Message, so the visitor returns the alternative itself as a reference
// to its base.
const pb::Message& ProtoMessage::message() const {
  return std::visit([](const auto& m) -> const pb::Message& { return m; }, envelope_);
}

// The variant name, then the message's text form in parentheses.
std::string text_form(const ProtoMessage& m) {
  std::string out(m.variant_name());
  out.push_back('(');
  append_text_form(out, m.message());
  out.push_back(')');
  return out;
}

std::string text_form(const DeviceMessage& m) { return "Nimbal(" + text_form(m.nimbal) + ")"; }

void append_json(std::string& out, const ProtoMessage& m) {
  out += "{\"";
  out += m.variant_name();
  out += "\":";
  append_json(out, m.message());
  out.push_back('}');
}

void append_json(std::string& out, const DeviceMessage& m) {
  out += "{\"Nimbal\":";
  append_json(out, m.nimbal);
  out.push_back('}');
}

std::string to_json(const ProtoMessage& m) {
  std::string out;
  // This is only a starting capacity; longer output grows the string as usual.
  out.reserve(128);
  append_json(out, m);
  return out;
}

std::string to_json(const DeviceMessage& m) {
  std::string out;
  out.reserve(128);
  append_json(out, m);
  return out;
}

// -------------------------------------------------------- ProtoDecodeError

ProtoDecodeError::ProtoDecodeError(Kind kind, std::string text) : Error(text), kind_(kind), text_(std::move(text)) {}

// Each factory builds the text form first, then sets the fields the text shows. proto_type_ stays
// Nimbal when a factory sets none, as in decoding_error and json_error.
ProtoDecodeError ProtoDecodeError::unknown_proto_type(ProtoType t) {
  ProtoDecodeError e(Kind::UnknownProtoType, fmt::format("UnknownProtoType({})", t));
  e.proto_type_ = t;
  return e;
}

ProtoDecodeError ProtoDecodeError::unsupported_header_version(ProtoType t, uint8_t header_version) {
  ProtoDecodeError e(Kind::UnsupportedHeaderVersion, fmt::format("UnsupportedHeaderVersion({}, {})", t, header_version));
  e.proto_type_ = t;
  e.numbers_ = {header_version};
  return e;
}

ProtoDecodeError ProtoDecodeError::unsupported_payload_version(ProtoType t, uint8_t version) {
  ProtoDecodeError e(Kind::UnsupportedPayloadVersion, fmt::format("UnsupportedPayloadVersion({}, {})", t, version));
  e.proto_type_ = t;
  e.numbers_ = {version};
  return e;
}

ProtoDecodeError ProtoDecodeError::invalid_source_module(ProtoType t, uint8_t module) {
  ProtoDecodeError e(Kind::InvalidSourceModule, fmt::format("InvalidSourceModule({}, {})", t, module));
  e.proto_type_ = t;
  e.numbers_ = {module};
  return e;
}

ProtoDecodeError ProtoDecodeError::invalid_destination_module(ProtoType t, uint8_t module) {
  ProtoDecodeError e(Kind::InvalidDestinationModule, fmt::format("InvalidDestinationModule({}, {})", t, module));
  e.proto_type_ = t;
  e.numbers_ = {module};
  return e;
}

// numbers_ keeps the source before the destination, in the same order as the text.
ProtoDecodeError ProtoDecodeError::invalid_module(ProtoType t, uint8_t source, uint8_t destination) {
  ProtoDecodeError e(Kind::InvalidModule, fmt::format("InvalidModule({}, {}, {})", t, source, destination));
  e.proto_type_ = t;
  e.numbers_ = {source, destination};
  return e;
}

// The cause is kept whole so callers can inspect it beside the wrapped text.
ProtoDecodeError ProtoDecodeError::decoding_error(DecodeError cause) {
  ProtoDecodeError e(Kind::DecodingError, "DecodingError(" + cause.debug() + ")");
  e.decode_error_ = std::move(cause);
  return e;
}

ProtoDecodeError ProtoDecodeError::json_error(JsonError cause) {
  ProtoDecodeError e(Kind::JsonError, "JsonError(" + cause.debug() + ")");
  e.json_error_ = std::move(cause);
  return e;
}

// ------------------------------------------------------ decode and encode

std::string envelope_type_path(const pb::Descriptor* d) {
  // Prefixes the descriptor's name with a fixed path; e.g. UMtrToApp gives the full path used in
  // the decode-error log.
  return "qz_nimbal_sdk::generated::nimbal_proto::" + d->name();
}

template <DecodableEnvelope T>
T decode_proto(std::span<const uint8_t> payload) {
  // On failure the payload is logged as comma-separated bytes, and the DecodeError is then moved
  // into a ProtoDecodeError. decode_envelope does the same decode without either step.
  try {
    return decode<T>(payload);
  } catch (DecodeError& e) {
    log_error(targets::kProtoEnums, "Decoding error for type {}: [{}]", envelope_type_path(T::descriptor()),
              fmt::join(payload, ", "));
    throw ProtoDecodeError::decoding_error(std::move(e));
  }
}

// These explicit instantiations match the header's extern declarations, one per decodable
// envelope.
template np::UMainToMtr decode_proto<np::UMainToMtr>(std::span<const uint8_t>);
template np::UMtrToMain decode_proto<np::UMtrToMain>(std::span<const uint8_t>);
template np::UAppToMtr decode_proto<np::UAppToMtr>(std::span<const uint8_t>);
template np::UMtrToApp decode_proto<np::UMtrToApp>(std::span<const uint8_t>);
template np::UAppToMainStd decode_proto<np::UAppToMainStd>(std::span<const uint8_t>);
template np::UMainToAppStd decode_proto<np::UMainToAppStd>(std::span<const uint8_t>);

namespace {

enum class Side : uint8_t { Invalid, MainBoard, MotorBoard, App };

// Fixed module numbers are matched first, and then any number in the slave id range counts as a
// motor board.
Side classify(uint8_t module) {
  switch (module) {
    case module::kMainBoard: return Side::MainBoard;
    case module::kMotorBoard: return Side::MotorBoard;
    case module::kApp: return Side::App;
    default: break;
  }
  if (module >= module::kFirstSlaveId && module <= module::kLastSlaveId) return Side::MotorBoard;
  return Side::Invalid;
}

}  // namespace

ProtoMessage decode_message(uint8_t source, uint8_t destination, std::span<const uint8_t> payload) {
  Side from = classify(source);
  // No envelope goes to a motor board addressed by its id.
  Side to = destination < module::kFirstSlaveId ? classify(destination) : Side::Invalid;
  // Each allowed pair maps to one envelope, e.g. a slave id sending to the app decodes UMtrToApp.
  // Same-side pairs, and any pair with an Invalid side, fall through to InvalidModule.
  switch (from) {
    case Side::MainBoard:
      if (to == Side::MotorBoard) return ProtoMessage(decode_proto<np::UMainToMtr>(payload));
      if (to == Side::App) return ProtoMessage(decode_proto<np::UMainToAppStd>(payload));
      break;
    case Side::MotorBoard:
      if (to == Side::MainBoard) return ProtoMessage(decode_proto<np::UMtrToMain>(payload));
      if (to == Side::App) return ProtoMessage(decode_proto<np::UMtrToApp>(payload));
      break;
    case Side::App:
      if (to == Side::MainBoard) return ProtoMessage(decode_proto<np::UAppToMainStd>(payload));
      if (to == Side::MotorBoard) return ProtoMessage(decode_proto<np::UAppToMtr>(payload));
      break;
    case Side::Invalid: break;
  }
  // The error reports Nimbal as its proto type, along with the raw source and destination bytes.
  throw ProtoDecodeError::invalid_module(ProtoType::Nimbal, source, destination);
}

// These are the two envelopes sent outward; each encodes directly through encode, with no logging.
std::vector<uint8_t> encode_envelope(const np::UMainToMtr& envelope) { return encode(envelope); }

std::vector<uint8_t> encode_envelope(const np::UAppToMtr& envelope) { return encode(envelope); }

}  // namespace nimbal::proto
