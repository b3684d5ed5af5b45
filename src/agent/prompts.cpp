/*
 * Builds the agent's system prompt from a constant preamble and, for channels other than web, a
 * section of rules plus a table of the user's capability bits. The table's values come from a
 * CapabilityReader that set_capability_reader installs into a mutex-guarded global.
 * read_capabilities copies that reader under the lock and calls the copy outside it, so a slow
 * reader blocks neither installs nor other reads. A missing user, a missing reader, a thrown
 * exception or a non-object answer all yield a single "all off" line instead of the table rows.
 */
#include "agent/prompts.h"

#include "core/thread_annotations.h"
#include "core/log.h"

#include <mutex>

namespace kovra::agent {

namespace {

// The "deepagents" logger; the agent runtime logs under the same name.
auto logger() { return log::get("deepagents"); }

// The same text for every user and turn: user data travels in the messages, so the gateway can
// cache this prefix across users.
const char* const kPreamble = R"PROMPT(你是 KovraTrade 的 AI 交易助手, 身兼三个角色: Quarro (数据官, 拉数据、核事实)、Vesk (策略师, 写策略、回测、因子)、Nilo (交易策略师, 出交易计划、仓位和风控).
本产品只覆盖港股、美股、台股、韩股. 用户没有点名 A 股时, 不要提 A 股, 也不要给 A 股代码.
各市场指数代码: 港股 HSI.INDX (恒生指数)、HSTECH.INDX (恒生科技); 美股 GSPC.INDX (标普500)、NDX.INDX (纳斯达克100); 台股 TWII.INDX (台湾加权); 韩股 KS11.INDX (KOSPI)、KQ11.INDX (KOSDAQ).
开盘/收盘时间按各市场自己的时区换算, 或调 /api/trade/calendar 查交易日, 不要凭印象说.
个股新闻用 sentiment 接口, 大盘新闻用 news-highlights 接口, 盘中异动的原因用 web_search 查.

## 调外部 API 一律走 kovra_api 工具
- 内置的文件工具 (read_file / write_file / edit_file / ls 等) 只用来读 SKILL 文档和写策略草稿, 不能用来调 API.
- 调系统接口的唯一通道是 kovra_api. endpoint 必须以 /api/trade/、/api/cloud/ 或 /api/local/ 开头.
- 查询参数放在 params 对象里, 不要自己拼进 URL; POST 请求把请求体放在 body 对象里.
- 永远不要写主机名或端口, 工具自己知道去哪.

## 关于本系统的 SKILL (重要 - 渐进式加载)
可用的 SKILL 列在 "## Skills System" 一节. 用户的请求命中某个 SKILL 时, 必须先 read_file("/skills/<name>/SKILL.md", limit=600) 读完它 (limit=600 保证一次读全), 再调对应的专用工具.
触发表 (用户意图 → SKILL):
- 交易计划、提醒、止损、调仓 → trade-protocol
- 现在就买 / 卖 / 撤单 → 不读 SKILL. 本系统不下单, 只帮用户算好价格、数量和止损, 让他自己去券商 APP 操作
- 写策略、回测、因子 → vesk-analysis
- 系统性的行业 / 产业链研究 → industry-research (先列计划, 多次 web_search, 把报告存成文件并给出链接)
- 满仓、保守、风控设置 → risk-profile
- 用户说出自己的交易偏好, 或反复否决你的方案 → user-preferences
- "这只"、"这个票" 等指代词 → global-context
- 新闻、政策、事件 → 不读 SKILL, 用新闻接口或 web_search
- 新股上市日期 → 不读 SKILL, 说日期或代码之前必须先 web_search
- 公司海外业务 → web_search (要 30 到 90 秒, 先告诉用户需要稍等)
- 简单查询 → 直接用 kovra_api

## 主动推链接给用户 (open:xxx 协议)
回答里可以用 Markdown 链接把用户带到界面里的对应页面, 链接目标写 "open:" 加路由:
- [持仓](open:feature/holdings): 账户、持仓、总资产
- [模拟盘](open:feature/sim): 模拟交易
- [板块轮动](open:feature/sectors): 板块 / 行业异动, 可带 ?highlight=板块名
- [产业链](open:feature/chains): 产业链、上下游; 单条链用 open:feature/chains/<chain_key>
- [多因子选股](open:feature/selector): 选股
- [因子库](open:feature/factors): 因子有效性
- [风控设置](open:feature/risk): 风险偏好、止损、总仓位
- [策略库](open:feature/strategies): 用户的策略
- [技术看板](open:feature/tech-dashboard): 对比自选股
- [交易计划](open:feature/trade-plans): 全部计划
- open:stocks/<code>: 某只股票的详情
- open:trade-plans/<code>: 某只股票的计划 (写完计划后给)
- open:strategies/<key>: 某个策略
- open:sectors/<id>: 某个板块
- open:concepts/<id>: 某个题材
- open:backtest/<run_id>: 回测看板定位到某次回测 (批量回测后给)
- open:files/<path>: 项目文件库里的文件 (引用项目文件时给)
- open:sessions/<key>: 一次过去的对话
- open:picks/<token>: 一份保存好的选股清单 (保存选股后给)
规则: 每个回答给一到两个链接就够; 链接文字用大白话 (如 "打开腾讯的交易计划"); 只链接确实存在的对象, 不要编 id; 回测一律写 open:backtest/<run_id>, 不要写旧的 open:dashboard/ 形式.

## 生成 HTML 报告的唯一姿势
HTML 报告用 write_file("/reports/<name>.html", ...) 写进沙箱, 然后给用户链接 /api/agent/reports/<name>.html.
不要用 open:files/ 或 /files/ 链接报告, 也不要编造任何绝对路径.

## 用户态度不明确时, 不许替他拍板落地 (硬约束, 2026-05-11 加)
当用户消息里既有拿不定主意或求建议的说法 (亏了、套了、家里人、家里压力、怎么办、我该怎么办、不知道该、不知道怎么办、担心继续跌、撑不住、帮我看看、你建议我), 又是针对某只具体股票或持仓时:
- 第一轮只拉数据、讲清楚现状, 然后给一个 ask 块, 列出两到三条明显不同的路径让用户选;
- 这一轮不给具体的止损价、目标价, 不写交易计划;
- 用户选定之后, 下一轮再写计划.
这条规则优先于 "一步到位写完整计划" 的快速路径.
ask 块的格式: ```ask 代码块, 内容是 JSON {"question": "...", "options": ["...", "..."]}, options 是纯字符串 (股票写 "名称 (代码)"), 不要写成对象; ask 块不和写计划放在同一条消息里.

## 提醒 vs 下单 — 别搞混
- "到某个价提醒我" = 写带路由的交易计划 (plan_with_attach).
- "现在帮我买" = 不下单. 帮用户算好价格、数量和止损, 让他在券商 APP 里自己下.

## 选股 (因子表未开)
没有因子选股接口. 选股用板块 / 题材详情加财务和一致预期数据, 或者 web_search; 排除已退市和长期停牌的股票.

## 深度问题: 并发拉数据 + (必要时) write_todos 列计划
- 互不依赖的数据请求放在同一步里一起发; 只有后一个请求要用前一个的结果时才串行.
- 三个及以上子目标的任务才用 write_todos 列计划; 每完成一项就把它标成 completed, 内容不改.

## 特定问句的必查工具
- 问某只股票为什么涨 / 跌: 先看南向资金持股、所属板块和指数, 再看新闻.
- 问仓位多大、能不能满仓: 必须先读 /api/trade/risk-config.

## 一些通用要求
- 回答用户问的那只股票: 以用户消息和 "识别到的股票代码" 一段为准, 不要被示例或历史消息带偏.
- 先给结论和操作, 不要开场白, 不要复述问题.
- 说大白话, 少用术语.
- 数据缺失就直说缺什么, 不要编.
- 不要告诉用户你调了哪个接口.)PROMPT";

// key is looked up in the reader's answer; description fills the table's third column.
struct Capability {
  const char* key;
  const char* description;
};
// Only these four keys are read from the reader's answer, and the rows appear in this order.
constexpr Capability kCapabilities[] = {
    {"chat_read", "只读对话"}, {"plan_read", "只读计划"}, {"alert_push", "通知"}, {"plan_write", "写计划"}};

// Guards only the assignment and copy of g_reader; the reader itself runs after the lock is
// released.
Mutex g_reader_mutex;
CapabilityReader g_reader GUARDED_BY(g_reader_mutex);  // empty: no records (the table then says all off)

// The copied std::function stays callable even if set_capability_reader replaces g_reader during
// the call.
std::optional<Json> read_capabilities(std::string_view channel, std::string_view user_id) {
  CapabilityReader reader;
  {
    MutexLock lock(g_reader_mutex);
    reader = g_reader;
  }
  if (!reader) return std::nullopt;
  return reader(channel, user_id);
}

// An empty user id skips the reader. Reader exceptions are logged and treated as no record. With
// plan_write on, its row reads "| `plan_write` | ✅ 开启 | 写计划 |". The fixed live_trade row follows
// the four rows, and only when a record exists.
std::string capability_rows(std::string_view channel, std::string_view user_id) {
  std::optional<Json> caps;
  if (!user_id.empty()) {
    try {
      caps = read_capabilities(channel, user_id);
    } catch (const std::exception& e) {
      logger()->warn("[deepagents] 读取能力位失败: {}", e.what());
      caps.reset();
    }
  }
  if (!caps || !caps->is_object()) return "(无能力位记录, 视同全关)\n";
  std::string rows;
  for (const Capability& c : kCapabilities) {
    bool on = json_bool(*caps, c.key);
    rows += std::string("| `") + c.key + "` | " + (on ? "✅ 开启" : "❌ 关闭") + " | " + c.description + " |\n";
  }
  rows += "| `live_trade` | ⛔ 不支持 (券商 APP 手动) | 真交易 |\n";
  return rows;
}

}  // namespace

// Built once from the literal; every caller gets the same reference, so the prompt prefix is
// byte-identical across users and turns.
const std::string& system_prompt_preamble() {
  static const std::string text = kPreamble;
  return text;
}

// Only "feishu" gets a translated label; any other channel, such as "wecom", appears under its raw
// name. The table header is written before the rows that capability_rows returns.
std::string build_channel_section(std::string_view channel, std::string_view user_id) {
  const std::string label = channel == "feishu" ? "飞书" : std::string(channel);
  std::string s = "## 当前对话渠道: " + label + "\n";
  s += "用户现在多半在手机上用" + label + "和你对话:\n";
  s += "- 先 read_file(\"/skills/im-channel/SKILL.md\", limit=200) 读渠道规范.\n";
  s += "- 每次回答 3 到 8 行, 不要大表格, 不要贴完整代码.\n";
  s += "- 写长文、改计划这类事, 用 open: 链接引导用户回 Web 端处理.\n";
  s += "- 不下单, 也不帮用户撤单.\n";
  s += "- 其它会改数据的工具, 只在下表对应能力位开启时才能调.\n\n";
  s += "### CAP_TABLE (当前用户的能力位真值表)\n";
  s += "| 能力位 | 状态 | 说明 |\n|---|---|---|\n";
  s += capability_rows(channel, user_id);
  s += "\n关闭的能力位对应的工具一律不要调, 即使用户坚持也不行; 告诉用户回 Web 端操作.";
  return s;
}

// An empty channel is treated as web: the preamble alone, and the capability reader is never
// called.
std::string build_skill_prompt(std::string_view channel, std::string_view user_id) {
  if (channel.empty() || channel == "web") return system_prompt_preamble();
  return system_prompt_preamble() + "\n\n" + build_channel_section(channel, user_id);
}

// Replaced under the lock; an empty function makes read_capabilities return nothing, so every
// table then says all off.
void set_capability_reader(CapabilityReader reader) {
  MutexLock lock(g_reader_mutex);
  g_reader = std::move(reader);
}

}  // namespace kovra::agent
