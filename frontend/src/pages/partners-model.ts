// The partners page's offers. Their addresses are build settings (VITE_PARTNER_VPS_URL,
// VITE_PARTNER_SIM_URL): the program ships none of its own, and a card without an address says so.

export interface Offer {
  id: string;
  title: string;
  text: string;
  url: string;
}

/** Only https pages leave the program; anything else (javascript:, file:, plain http) is refused. */
export function openable(url: string): boolean {
  if (!url.startsWith("https://")) return false;
  try {
    return new URL(url).protocol === "https:";
  } catch {
    return false;
  }
}

export function offers(env: Record<string, string | undefined>): Offer[] {
  return [
    {
      id: "vps",
      title: "跨境 VPS",
      text: "海外云主机，可在线路池里一键部署成自己的隧道线路。",
      url: env["VITE_PARTNER_VPS_URL"] ?? "",
    },
    {
      id: "sim",
      title: "全国流量卡",
      text: "全国通用的手机流量卡，出门在外也能稳定上网。",
      url: env["VITE_PARTNER_SIM_URL"] ?? "",
    },
  ];
}
