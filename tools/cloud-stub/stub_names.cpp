// Stock names fixture of the stand-in: real codes of the four markets and their indices with
// their usual names.
// Lines are "code|name" with an optional "|st" for a specially treated stock.
#include "stub.h"

#include <sstream>

namespace stub {

namespace {

// One "code|name" or "code|name|st" entry per line, parsed by `stock_names`. The literal starts
// right after the opening delimiter and ends with a newline, so `getline` produces no empty first
// or extra last line.
const char* kNames = R"(00001.HK|长和
00002.HK|中电控股
00003.HK|香港中华煤气
00005.HK|汇丰控股
00006.HK|电能实业
00011.HK|恒生银行
00012.HK|恒基地产
00016.HK|新鸿基地产
00017.HK|新世界发展
00027.HK|银河娱乐
00066.HK|港铁公司
00101.HK|恒隆地产
00144.HK|招商局港口
00151.HK|中国旺旺
00175.HK|吉利汽车
00241.HK|阿里健康
00267.HK|中信股份
00285.HK|比亚迪电子
00288.HK|万洲国际
00291.HK|华润啤酒
00316.HK|东方海外国际
00322.HK|康师傅控股
00386.HK|中国石油化工股份
00388.HK|香港交易所
00669.HK|创科实业
00688.HK|中国海外发展
00700.HK|腾讯控股
00762.HK|中国联通
00772.HK|阅文集团
00788.HK|中国铁塔
00823.HK|领展房产基金
00836.HK|华润电力
00857.HK|中国石油股份
00868.HK|信义玻璃
00883.HK|中国海洋石油
00939.HK|建设银行
00941.HK|中国移动
00960.HK|龙湖集团
00968.HK|信义光能
00981.HK|中芯国际
00992.HK|联想集团
01024.HK|快手-W
01038.HK|长江基建集团
01044.HK|恒安国际
01088.HK|中国神华
01093.HK|石药集团
01099.HK|国药控股
01109.HK|华润置地
01113.HK|长实集团
01177.HK|中国生物制药
01211.HK|比亚迪股份
01299.HK|友邦保险
01347.HK|华虹半导体
01357.HK|美图公司
01378.HK|中国宏桥
01398.HK|工商银行
01658.HK|邮储银行
01801.HK|信达生物
01810.HK|小米集团-W
01876.HK|百威亚太
01898.HK|中煤能源
01919.HK|中远海控
01928.HK|金沙中国有限公司
01929.HK|周大福
01997.HK|九龙仓置业
02007.HK|碧桂园
02018.HK|瑞声科技
02020.HK|安踏体育
02202.HK|万科企业
02269.HK|药明生物
02313.HK|申洲国际
02318.HK|中国平安
02319.HK|蒙牛乳业
02328.HK|中国财险
02331.HK|李宁
02333.HK|长城汽车
02359.HK|药明康德
02382.HK|舜宇光学科技
02388.HK|中银香港
02601.HK|中国太保
02628.HK|中国人寿
02688.HK|新奥能源
02899.HK|紫金矿业
03690.HK|美团-W
03692.HK|翰森制药
03888.HK|金山软件
03968.HK|招商银行
03988.HK|中国银行
06060.HK|众安在线
06098.HK|碧桂园服务
06160.HK|百济神州
06618.HK|京东健康
06690.HK|海尔智家
06862.HK|海底捞
09618.HK|京东集团-SW
09626.HK|哔哩哔哩-W
09633.HK|农夫山泉
09868.HK|小鹏汽车-W
09888.HK|百度集团-SW
09961.HK|携程集团-S
09988.HK|阿里巴巴-W
09999.HK|网易-S
02015.HK|理想汽车-W
09866.HK|蔚来-SW
01833.HK|平安好医生
00020.HK|商汤-W|st
AAPL.US|苹果
MSFT.US|微软
NVDA.US|英伟达
AMZN.US|亚马逊
GOOGL.US|谷歌-A
GOOG.US|谷歌-C
META.US|Meta Platforms
TSLA.US|特斯拉
BRK.B.US|伯克希尔哈撒韦-B
AVGO.US|博通
JPM.US|摩根大通
V.US|Visa
MA.US|万事达
UNH.US|联合健康
XOM.US|埃克森美孚
JNJ.US|强生
WMT.US|沃尔玛
PG.US|宝洁
HD.US|家得宝
COST.US|好市多
ORCL.US|甲骨文
NFLX.US|奈飞
AMD.US|超威半导体
INTC.US|英特尔
QCOM.US|高通
TXN.US|德州仪器
MU.US|美光科技
ADBE.US|Adobe
CRM.US|赛富时
CSCO.US|思科
IBM.US|IBM
PEP.US|百事可乐
KO.US|可口可乐
MCD.US|麦当劳
NKE.US|耐克
DIS.US|迪士尼
BAC.US|美国银行
WFC.US|富国银行
GS.US|高盛
MS.US|摩根士丹利
C.US|花旗集团
BA.US|波音
CAT.US|卡特彼勒
GE.US|通用电气航空航天
LLY.US|礼来
PFE.US|辉瑞
MRK.US|默沙东
ABBV.US|艾伯维
TSM.US|台积电ADR
BABA.US|阿里巴巴
PDD.US|拼多多
JD.US|京东
BIDU.US|百度
NTES.US|网易
TME.US|腾讯音乐
BILI.US|哔哩哔哩
NIO.US|蔚来
XPEV.US|小鹏汽车
LI.US|理想汽车
FUTU.US|富途控股
TCOM.US|携程网
ZTO.US|中通快递
YUMC.US|百胜中国
PLTR.US|Palantir
SMCI.US|超微电脑
ARM.US|Arm Holdings
ASML.US|阿斯麦
SHOP.US|Shopify
UBER.US|优步
ABNB.US|爱彼迎
COIN.US|Coinbase
SNOW.US|Snowflake
SPY.US|标普500ETF
QQQ.US|纳指100ETF
2330.TW|台积电
2317.TW|鸿海
2454.TW|联发科
2308.TW|台达电
2382.TW|广达
2303.TW|联电
2412.TW|中华电
2881.TW|富邦金
2882.TW|国泰金
2891.TW|中信金
2886.TW|兆丰金
2884.TW|玉山金
1301.TW|台塑
1303.TW|南亚
2002.TW|中钢
2603.TW|长荣
2609.TW|阳明
2615.TW|万海
3711.TW|日月光投控
2357.TW|华硕
2379.TW|瑞昱
3008.TW|大立光
2912.TW|统一超
1216.TW|统一
2207.TW|和泰车
3034.TW|联咏
2345.TW|智邦
6669.TW|纬颖
3231.TW|纬创
2376.TW|技嘉
0050.TW|元大台湾50
0056.TW|元大高股息
6488.TWO|环球晶
5347.TWO|世界
3105.TWO|稳懋
8069.TWO|元太
6547.TWO|高端疫苗
5483.TWO|中美晶
3293.TWO|钜橡
8299.TWO|群联
4966.TWO|谱瑞-KY
6274.TWO|台燿
005930.KO|三星电子
000660.KO|SK海力士
373220.KO|LG新能源
207940.KO|三星生物制剂
005380.KO|现代汽车
000270.KO|起亚
068270.KO|赛尔群
005490.KO|浦项控股
035420.KO|NAVER
051910.KO|LG化学
006400.KO|三星SDI
105560.KO|KB金融
055550.KO|新韩金融
012330.KO|现代摩比斯
028260.KO|三星物产
066570.KO|LG电子
003550.KO|LG
015760.KO|韩国电力
017670.KO|SK电讯
034730.KO|SK
035720.KO|Kakao
086790.KO|韩亚金融
032830.KO|三星人寿
009150.KO|三星电机
010130.KO|高丽亚铅
247540.KQ|ECOPRO BM
086520.KQ|ECOPRO
091990.KQ|赛尔群医疗
196170.KQ|Alteogen
028300.KQ|HLB
263750.KQ|珍艾碧丝
293490.KQ|Kakao Games
035900.KQ|JYP娱乐
041510.KQ|SM娱乐
058470.KQ|利诺工业
HSI.INDX|恒生指数
HSTECH.INDX|恒生科技指数
GSPC.INDX|标普500指数
NDX.INDX|纳斯达克100指数
TWII.INDX|台湾加权指数
KS11.INDX|韩国综合指数
KQ11.INDX|韩国KOSDAQ指数
)";

}  // namespace

// Returns a process-wide object shaped {code: {name, is_st}}. It is built on the first call
// through a function-local static, which C++ initialises once, even when several threads call at
// the same time.
const Json& stock_names() {
  static const Json table = [] {
    Json t = Json::object();
    std::istringstream in(kNames);
    std::string line;
    while (std::getline(in, line)) {
      // `a` is the first bar, ending the code. `b` is the optional second bar, ending the name.
      auto a = line.find('|');
      // Lines with no bar, such as blank ones, are skipped.
      if (a == std::string::npos) continue;
      auto b = line.find('|', a + 1);
      // The name runs to the second bar if there is one, otherwise to the end of the line.
      // "X|Y|st" gives "Y", and "X|Y" also gives "Y".
      std::string name = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
      // Only a third field that is exactly "st" sets the flag. Any other third field leaves it
      // false, but still cuts the name at the second bar.
      bool st = b != std::string::npos && line.substr(b + 1) == "st";
      // The code is the text before the first bar. A repeated code overwrites the earlier entry.
      t[line.substr(0, a)] = {{"name", name}, {"is_st", st}};
    }
    return t;
  }();
  return table;
}

}  // namespace stub
