// Envelopes: the top-level messages carried by hand frames, one per
// direction; the decode dispatch by (source, destination) module; and the
// error shared with the stream parser.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "foundation/error.h"
#include "proto/frame.h"
#include "proto/json.h"
#include "proto/wire.h"

namespace nimbal::proto {

namespace np = ::nimbal_proto;

// The six envelopes this system decodes (the second main-board form is
// never decoded nor encoded).
template <typename T>
concept DecodableEnvelope =
    std::is_same_v<T, np::UMainToMtr> || std::is_same_v<T, np::UMtrToMain> || std::is_same_v<T, np::UAppToMtr> ||
    std::is_same_v<T, np::UMtrToApp> || std::is_same_v<T, np::UAppToMainStd> || std::is_same_v<T, np::UMainToAppStd>;

// One decoded envelope of any direction. The alternative's index is the
// variant's number (App2Mtr 0 ... Mtr2Mcu 7).
class ProtoMessage {
 public:
  enum class Variant : uint8_t {
    App2Mtr = 0,
    App2McuStd = 1,
    App2McuPrem = 2,
    Mtr2App = 3,
    Mcu2AppStd = 4,
    Mcu2AppPrem = 5,
    Mcu2Mtr = 6,
    Mtr2Mcu = 7,
  };
  using Envelope = std::variant<np::UAppToMtr, np::UAppToMainStd, np::UAppToMainPrem, np::UMtrToApp,
                                np::UMainToAppStd, np::UMainToAppPrem, np::UMainToMtr, np::UMtrToMain>;

  template <typename T>
    requires std::is_constructible_v<Envelope, T&&>
  explicit ProtoMessage(T&& envelope) : envelope_(std::forward<T>(envelope)) {}

  Variant variant() const { return static_cast<Variant>(envelope_.index()); }
  std::string_view variant_name() const;
  const pb::Message& message() const;
  const Envelope& envelope() const { return envelope_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&envelope_);
  }

 private:
  Envelope envelope_;
};

std::string_view variant_name(ProtoMessage::Variant v);

// What the stream parser publishes: a single variant, Nimbal.
struct DeviceMessage {
  ProtoMessage nimbal;
};

class ProtoDecodeError : public Error {
 public:
  enum class Kind : uint8_t {
    UnknownProtoType = 0,
    UnsupportedHeaderVersion = 1,
    UnsupportedPayloadVersion = 2,
    InvalidSourceModule = 3,
    InvalidDestinationModule = 4,
    InvalidModule = 5,
    DecodingError = 6,
    JsonError = 7,
  };

  static ProtoDecodeError unknown_proto_type(ProtoType t);
  static ProtoDecodeError unsupported_header_version(ProtoType t, uint8_t header_version);
  static ProtoDecodeError unsupported_payload_version(ProtoType t, uint8_t version);
  static ProtoDecodeError invalid_source_module(ProtoType t, uint8_t module);
  static ProtoDecodeError invalid_destination_module(ProtoType t, uint8_t module);
  static ProtoDecodeError invalid_module(ProtoType t, uint8_t source, uint8_t destination);
  static ProtoDecodeError decoding_error(DecodeError e);
  static ProtoDecodeError json_error(JsonError e);

  Kind kind() const { return kind_; }
  ProtoType proto_type() const { return proto_type_; }
  // The numbers after the kind, in the order the text form shows them.
  const std::vector<uint8_t>& numbers() const { return numbers_; }
  const std::optional<DecodeError>& decode_error() const { return decode_error_; }
  const std::optional<JsonError>& json() const { return json_error_; }

  // Text form, also what(): InvalidModule(Nimbal, 4, 3),
  // DecodingError(DecodeError { ... }), JsonError(Error("...", line: 0, column: 0)).
  const std::string& debug() const { return text_; }

 private:
  ProtoDecodeError(Kind kind, std::string text);
  Kind kind_;
  ProtoType proto_type_ = ProtoType::Nimbal;
  std::vector<uint8_t> numbers_;
  std::optional<DecodeError> decode_error_;
  std::optional<JsonError> json_error_;
  std::string text_;
};

// "qz_nimbal_sdk::generated::nimbal_proto::UMtrToApp"
std::string envelope_type_path(const pb::Descriptor* d);

// Decodes an envelope without logging; throws DecodeError.
template <DecodableEnvelope T>
T decode_envelope(std::span<const uint8_t> payload) {
  return decode<T>(payload);
}

// Decodes an envelope for the dispatch: on failure logs "Decoding error for
// type {}: {:?}" at Error and throws ProtoDecodeError (DecodingError).
template <DecodableEnvelope T>
T decode_proto(std::span<const uint8_t> payload);

extern template np::UMainToMtr decode_proto<np::UMainToMtr>(std::span<const uint8_t>);
extern template np::UMtrToMain decode_proto<np::UMtrToMain>(std::span<const uint8_t>);
extern template np::UAppToMtr decode_proto<np::UAppToMtr>(std::span<const uint8_t>);
extern template np::UMtrToApp decode_proto<np::UMtrToApp>(std::span<const uint8_t>);
extern template np::UAppToMainStd decode_proto<np::UAppToMainStd>(std::span<const uint8_t>);
extern template np::UMainToAppStd decode_proto<np::UMainToAppStd>(std::span<const uint8_t>);

// The envelope a frame from `source` to `destination` carries, decoded.
// Throws ProtoDecodeError: InvalidModule for a pair without an envelope,
// DecodingError for an undecodable payload.
ProtoMessage decode_message(uint8_t source, uint8_t destination, std::span<const uint8_t> payload);

// Payload bytes of the two envelopes this system sends.
std::vector<uint8_t> encode_envelope(const np::UMainToMtr& envelope);
std::vector<uint8_t> encode_envelope(const np::UAppToMtr& envelope);

// Text forms: Mtr2App(UMtrToApp { ota_resp: None, ... }) and Nimbal(...).
std::string text_form(const ProtoMessage& m);
std::string text_form(const DeviceMessage& m);

// JSON: {"Mtr2App":{...}} and {"Nimbal":{"Mtr2App":{...}}}; throw JsonError.
void append_json(std::string& out, const ProtoMessage& m);
void append_json(std::string& out, const DeviceMessage& m);
std::string to_json(const ProtoMessage& m);
std::string to_json(const DeviceMessage& m);

}  // namespace nimbal::proto

template <>
struct fmt::formatter<nimbal::proto::ProtoMessage> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const nimbal::proto::ProtoMessage& m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(nimbal::proto::text_form(m), ctx);
  }
};

template <>
struct fmt::formatter<nimbal::proto::DeviceMessage> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const nimbal::proto::DeviceMessage& m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(nimbal::proto::text_form(m), ctx);
  }
};

template <>
struct fmt::formatter<nimbal::proto::ProtoDecodeError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const nimbal::proto::ProtoDecodeError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.debug(), ctx);
  }
};
