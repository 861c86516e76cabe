#pragma once

#include <string>
#include <string_view>

#include "base/failure.h"

// The lines a run prints on standard output, each ending in "\n", built into
// a buffer the caller keeps: clear() first, then one append per line.
namespace lines {

// "访问文件时出错: <failure>"
void appendAccessFailed(std::string& line, std::string_view failure);
// "无法读取图片时间戳: <path>, 错误: <failure>"
void appendTimeUnreadable(std::string& line, std::string_view path, std::string_view failure);
// "无法创建目标目录: <failure>"
void appendFolderNotMade(std::string& line, std::string_view failure);
// "已处理: <src> -> <dst>", or "复制文件失败: <src> -> <dst>, 错误: <failure>"
void appendCopy(std::string& line, std::string_view sourcePath, std::string_view dstPath, const Result<void>& copied);

// Lines of the run as a whole.
std::string sourceMissing(std::string_view source);      // "源目录不存在: <source>"
std::string outputNotMade(std::string_view failure);     // "无法创建输出目录: <failure>"
std::string walkStopped(std::string_view failure);       // "遍历文件夹时出错: <failure>"

}  // namespace lines
