// Region table for the flag and the region picker: every ISO 3166-1 alpha-2 code plus the
// organisations and areas the flag set draws. Codes are lower case, as the flag files are named.

export interface Region {
  code: string;
  zh: string;
  en: string;
}

// Shown first in pickers, in this order; the rest follow by Chinese name.
export const COMMON_REGIONS: readonly string[] = [
  "hk", "tw", "mo", "jp", "kr", "sg", "us", "gb", "de", "fr", "nl", "ca", "au", "my", "th",
  "vn", "ph", "id", "in", "ru", "ae", "tr", "br", "ar", "it", "ch", "se", "fi", "nz",
];

const TABLE = `ad|安道尔|Andorra
ae|阿联酋|United Arab Emirates
af|阿富汗|Afghanistan
ag|安提瓜和巴布达|Antigua and Barbuda
ai|安圭拉|Anguilla
al|阿尔巴尼亚|Albania
am|亚美尼亚|Armenia
ao|安哥拉|Angola
aq|南极洲|Antarctica
ar|阿根廷|Argentina
as|美属萨摩亚|American Samoa
at|奥地利|Austria
au|澳大利亚|Australia
aw|阿鲁巴|Aruba
ax|奥兰群岛|Åland Islands
az|阿塞拜疆|Azerbaijan
ba|波黑|Bosnia and Herzegovina
bb|巴巴多斯|Barbados
bd|孟加拉国|Bangladesh
be|比利时|Belgium
bf|布基纳法索|Burkina Faso
bg|保加利亚|Bulgaria
bh|巴林|Bahrain
bi|布隆迪|Burundi
bj|贝宁|Benin
bl|圣巴泰勒米|Saint Barthélemy
bm|百慕大|Bermuda
bn|文莱|Brunei
bo|玻利维亚|Bolivia
bq|荷兰加勒比区|Caribbean Netherlands
br|巴西|Brazil
bs|巴哈马|Bahamas
bt|不丹|Bhutan
bv|布韦岛|Bouvet Island
bw|博茨瓦纳|Botswana
by|白俄罗斯|Belarus
bz|伯利兹|Belize
ca|加拿大|Canada
cc|科科斯群岛|Cocos (Keeling) Islands
cd|刚果（金）|Congo (DRC)
cf|中非|Central African Republic
cg|刚果（布）|Congo (Republic)
ch|瑞士|Switzerland
ci|科特迪瓦|Côte d’Ivoire
ck|库克群岛|Cook Islands
cl|智利|Chile
cm|喀麦隆|Cameroon
cn|中国|China
co|哥伦比亚|Colombia
cr|哥斯达黎加|Costa Rica
cu|古巴|Cuba
cv|佛得角|Cape Verde
cw|库拉索|Curaçao
cx|圣诞岛|Christmas Island
cy|塞浦路斯|Cyprus
cz|捷克|Czechia
de|德国|Germany
dj|吉布提|Djibouti
dk|丹麦|Denmark
dm|多米尼克|Dominica
do|多米尼加|Dominican Republic
dz|阿尔及利亚|Algeria
ec|厄瓜多尔|Ecuador
ee|爱沙尼亚|Estonia
eg|埃及|Egypt
eh|西撒哈拉|Western Sahara
er|厄立特里亚|Eritrea
es|西班牙|Spain
et|埃塞俄比亚|Ethiopia
fi|芬兰|Finland
fj|斐济|Fiji
fk|福克兰群岛|Falkland Islands
fm|密克罗尼西亚|Micronesia
fo|法罗群岛|Faroe Islands
fr|法国|France
ga|加蓬|Gabon
gb|英国|United Kingdom
gd|格林纳达|Grenada
ge|格鲁吉亚|Georgia
gf|法属圭亚那|French Guiana
gg|根西岛|Guernsey
gh|加纳|Ghana
gi|直布罗陀|Gibraltar
gl|格陵兰|Greenland
gm|冈比亚|Gambia
gn|几内亚|Guinea
gp|瓜德罗普|Guadeloupe
gq|赤道几内亚|Equatorial Guinea
gr|希腊|Greece
gs|南乔治亚和南桑威奇群岛|South Georgia and the South Sandwich Islands
gt|危地马拉|Guatemala
gu|关岛|Guam
gw|几内亚比绍|Guinea-Bissau
gy|圭亚那|Guyana
hk|中国香港|Hong Kong
hm|赫德岛和麦克唐纳群岛|Heard Island and McDonald Islands
hn|洪都拉斯|Honduras
hr|克罗地亚|Croatia
ht|海地|Haiti
hu|匈牙利|Hungary
id|印度尼西亚|Indonesia
ie|爱尔兰|Ireland
il|以色列|Israel
im|马恩岛|Isle of Man
in|印度|India
io|英属印度洋领地|British Indian Ocean Territory
iq|伊拉克|Iraq
ir|伊朗|Iran
is|冰岛|Iceland
it|意大利|Italy
je|泽西岛|Jersey
jm|牙买加|Jamaica
jo|约旦|Jordan
jp|日本|Japan
ke|肯尼亚|Kenya
kg|吉尔吉斯斯坦|Kyrgyzstan
kh|柬埔寨|Cambodia
ki|基里巴斯|Kiribati
km|科摩罗|Comoros
kn|圣基茨和尼维斯|Saint Kitts and Nevis
kp|朝鲜|North Korea
kr|韩国|South Korea
kw|科威特|Kuwait
ky|开曼群岛|Cayman Islands
kz|哈萨克斯坦|Kazakhstan
la|老挝|Laos
lb|黎巴嫩|Lebanon
lc|圣卢西亚|Saint Lucia
li|列支敦士登|Liechtenstein
lk|斯里兰卡|Sri Lanka
lr|利比里亚|Liberia
ls|莱索托|Lesotho
lt|立陶宛|Lithuania
lu|卢森堡|Luxembourg
lv|拉脱维亚|Latvia
ly|利比亚|Libya
ma|摩洛哥|Morocco
mc|摩纳哥|Monaco
md|摩尔多瓦|Moldova
me|黑山|Montenegro
mf|法属圣马丁|Saint Martin
mg|马达加斯加|Madagascar
mh|马绍尔群岛|Marshall Islands
mk|北马其顿|North Macedonia
ml|马里|Mali
mm|缅甸|Myanmar
mn|蒙古|Mongolia
mo|中国澳门|Macao
mp|北马里亚纳群岛|Northern Mariana Islands
mq|马提尼克|Martinique
mr|毛里塔尼亚|Mauritania
ms|蒙特塞拉特|Montserrat
mt|马耳他|Malta
mu|毛里求斯|Mauritius
mv|马尔代夫|Maldives
mw|马拉维|Malawi
mx|墨西哥|Mexico
my|马来西亚|Malaysia
mz|莫桑比克|Mozambique
na|纳米比亚|Namibia
nc|新喀里多尼亚|New Caledonia
ne|尼日尔|Niger
nf|诺福克岛|Norfolk Island
ng|尼日利亚|Nigeria
ni|尼加拉瓜|Nicaragua
nl|荷兰|Netherlands
no|挪威|Norway
np|尼泊尔|Nepal
nr|瑙鲁|Nauru
nu|纽埃|Niue
nz|新西兰|New Zealand
om|阿曼|Oman
pa|巴拿马|Panama
pe|秘鲁|Peru
pf|法属波利尼西亚|French Polynesia
pg|巴布亚新几内亚|Papua New Guinea
ph|菲律宾|Philippines
pk|巴基斯坦|Pakistan
pl|波兰|Poland
pm|圣皮埃尔和密克隆|Saint Pierre and Miquelon
pn|皮特凯恩群岛|Pitcairn Islands
pr|波多黎各|Puerto Rico
ps|巴勒斯坦|Palestine
pt|葡萄牙|Portugal
pw|帕劳|Palau
py|巴拉圭|Paraguay
qa|卡塔尔|Qatar
re|留尼汪|Réunion
ro|罗马尼亚|Romania
rs|塞尔维亚|Serbia
ru|俄罗斯|Russia
rw|卢旺达|Rwanda
sa|沙特阿拉伯|Saudi Arabia
sb|所罗门群岛|Solomon Islands
sc|塞舌尔|Seychelles
sd|苏丹|Sudan
se|瑞典|Sweden
sg|新加坡|Singapore
sh|圣赫勒拿|Saint Helena
si|斯洛文尼亚|Slovenia
sj|斯瓦尔巴和扬马延|Svalbard and Jan Mayen
sk|斯洛伐克|Slovakia
sl|塞拉利昂|Sierra Leone
sm|圣马力诺|San Marino
sn|塞内加尔|Senegal
so|索马里|Somalia
sr|苏里南|Suriname
ss|南苏丹|South Sudan
st|圣多美和普林西比|São Tomé and Príncipe
sv|萨尔瓦多|El Salvador
sx|荷属圣马丁|Sint Maarten
sy|叙利亚|Syria
sz|斯威士兰|Eswatini
tc|特克斯和凯科斯群岛|Turks and Caicos Islands
td|乍得|Chad
tf|法属南部领地|French Southern Territories
tg|多哥|Togo
th|泰国|Thailand
tj|塔吉克斯坦|Tajikistan
tk|托克劳|Tokelau
tl|东帝汶|Timor-Leste
tm|土库曼斯坦|Turkmenistan
tn|突尼斯|Tunisia
to|汤加|Tonga
tr|土耳其|Türkiye
tt|特立尼达和多巴哥|Trinidad and Tobago
tv|图瓦卢|Tuvalu
tw|中国台湾|Taiwan
tz|坦桑尼亚|Tanzania
ua|乌克兰|Ukraine
ug|乌干达|Uganda
um|美国本土外小岛屿|U.S. Outlying Islands
us|美国|United States
uy|乌拉圭|Uruguay
uz|乌兹别克斯坦|Uzbekistan
va|梵蒂冈|Vatican City
vc|圣文森特和格林纳丁斯|Saint Vincent and the Grenadines
ve|委内瑞拉|Venezuela
vg|英属维尔京群岛|British Virgin Islands
vi|美属维尔京群岛|U.S. Virgin Islands
vn|越南|Vietnam
vu|瓦努阿图|Vanuatu
wf|瓦利斯和富图纳|Wallis and Futuna
ws|萨摩亚|Samoa
ye|也门|Yemen
yt|马约特|Mayotte
za|南非|South Africa
zm|赞比亚|Zambia
zw|津巴布韦|Zimbabwe
eu|欧盟|European Union
un|联合国|United Nations
arab|阿拉伯国家联盟|Arab League
cefta|中欧自由贸易协定|CEFTA
eac|东非共同体|East African Community
pc|太平洋共同体|Pacific Community
ic|加那利群岛|Canary Islands`;

export const REGIONS: readonly Region[] = TABLE.split("\n").map((row) => {
  const [code = "", zh = "", en = ""] = row.split("|");
  return { code, zh, en };
});

const byCode = new Map(REGIONS.map((r) => [r.code, r]));

// Country codes reach the page upper-cased (line records), flag files are lower-cased.
export function findRegion(code: string): Region | undefined {
  return byCode.get(code.trim().toLowerCase());
}

const collator = new Intl.Collator("zh-CN");

// Picker order: the common regions in their fixed order, then the rest by Chinese name.
export const ORDERED_REGIONS: readonly Region[] = (() => {
  const common = COMMON_REGIONS.map((c) => byCode.get(c)).filter((r): r is Region => r !== undefined);
  const commonSet = new Set(COMMON_REGIONS);
  const rest = REGIONS.filter((r) => !commonSet.has(r.code)).sort((a, b) => collator.compare(a.zh, b.zh));
  return [...common, ...rest];
})();

// The picker searches by Chinese name or code; the English name matches too so that the
// English rendering of the picker stays searchable.
export function orderRegions(query = ""): Region[] {
  const q = query.trim().toLowerCase();
  if (q === "") return [...ORDERED_REGIONS];
  return ORDERED_REGIONS.filter(
    (r) => r.code === q || r.zh.includes(q) || r.en.toLowerCase().includes(q) || (q.length > 2 && r.code.startsWith(q)),
  );
}

export function regionName(code: string, lang: "zh" | "en" = "zh"): string {
  const r = findRegion(code);
  if (!r) return "";
  return lang === "en" ? r.en : r.zh;
}
