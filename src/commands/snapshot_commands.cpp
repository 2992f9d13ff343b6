#include "commands/registry.hpp"
#include "snapshot/snapshot.hpp"

namespace velmora {

template <>
struct ArgDecoder<std::vector<snapshot::DeviceSnapshot>> {
  static json::Decoded<std::vector<snapshot::DeviceSnapshot>> decode(const json::Node& node) {
    return json::decode_array<snapshot::DeviceSnapshot>(node, snapshot::decode_device);
  }
};

namespace {

CommandOutcome save_snapshot(CallContext& ctx, std::int32_t group_id, std::int32_t matrix_rows,
                             std::int32_t matrix_cols,
                             std::vector<snapshot::DeviceSnapshot> devices) {
  auto data_dir = ctx.host.data_dir();
  if (!data_dir) return fail("获取数据目录失败：" + data_dir.error());
  auto saved = snapshot::save(*data_dir, group_id, matrix_rows, matrix_cols, std::move(devices));
  if (!saved) return saved.failure();
  return json::Value(std::move(saved).value());
}

CommandOutcome load_snapshot(CallContext& ctx, std::string filename) {
  auto data_dir = ctx.host.data_dir();
  if (!data_dir) return fail("获取数据目录失败：" + data_dir.error());
  auto loaded = snapshot::load(*data_dir, filename);
  if (!loaded) return loaded.failure();
  return snapshot::to_json(*loaded);
}

}  // namespace

void register_snapshot_commands(CommandTable& table) {
  table.add(define_command<std::int32_t, std::int32_t, std::int32_t,
                           std::vector<snapshot::DeviceSnapshot>>(
      "save_snapshot", Run::inline_call, {"groupId", "matrixRows", "matrixCols", "devices"},
      "Save a group's configuration as a snapshot file in the user's data directory",
      std::function(save_snapshot)));
  table.add(define_command<std::string>("load_snapshot", Run::inline_call, {"filename"},
                                        "Read a snapshot file back by its name",
                                        std::function(load_snapshot)));
}

}  // namespace velmora
