/*
 * Builds the text of the run's output lines: the append functions add to the end of the caller's
 * buffer and keep what it already holds, while the others return a new string.
 */
#include "sorting/lines.h"

namespace lines {

void appendAccessFailed(std::string& line, std::string_view failure) {
  line.append("访问文件时出错: ").append(failure).append("\n");
}

void appendTimeUnreadable(std::string& line, std::string_view path, std::string_view failure) {
  line.append("无法读取图片时间戳: ").append(path).append(", 错误: ").append(failure).append("\n");
}

void appendFolderNotMade(std::string& line, std::string_view failure) {
  line.append("无法创建目标目录: ").append(failure).append("\n");
}

void appendCopy(std::string& line, std::string_view sourcePath, std::string_view dstPath, const Result<void>& copied) {
  if (copied) {
    line.append("已处理: ").append(sourcePath).append(" -> ").append(dstPath).append("\n");
  } else {
    // A failed copy still prints both paths, so the line tells which photo was not copied and
    // where it was to go; the error is read only here, since a success holds none.
    line.append("复制文件失败: ").append(sourcePath).append(" -> ").append(dstPath);
    line.append(", 错误: ").append(copied.error().text).append("\n");
  }
}

std::string sourceMissing(std::string_view source) { return std::string("源目录不存在: ").append(source) + "\n"; }

std::string outputNotMade(std::string_view failure) {
  return std::string("无法创建输出目录: ").append(failure) + "\n";
}

std::string walkStopped(std::string_view failure) {
  return std::string("遍历文件夹时出错: ").append(failure) + "\n";
}

}  // namespace lines
