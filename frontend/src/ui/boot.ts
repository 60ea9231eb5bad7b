// The splash shown while the program boots: real "boot" events drive the bar, a fallback
// creeps forward meanwhile, and the splash goes after "boot:done", the skip button or a
// deadline, whichever comes first.

import { byId } from "./dom";

const kFallbackMs = 220;
const kFallbackCap = 92;
const kDeadlineMs = 3500;
const kFadeDelayMs = 240;
const kRemoveMs = 700;

function fallbackLabel(pct: number): string {
  if (pct < 30) return "初始化运行环境";
  if (pct < 60) return "载入线路库与配置";
  if (pct < 85) return "校验加速内核";
  return "构建界面资源";
}

function setBar(pct: number, label: string): void {
  const p = Math.max(0, Math.min(100, Math.round(pct)));
  byId("boot-fill").style.width = `${p}%`;
  byId("boot-label").textContent = label;
  byId("boot-pct").textContent = `${p}%`;
  document.querySelector(".boot-bar")?.setAttribute("aria-valuenow", String(p));
}

/** Drifting points joined by lines when close; stop() ends it and removes the canvas. */
function particles(canvas: HTMLCanvasElement): () => void {
  const ctx = canvas.getContext("2d");
  if (!ctx || matchMedia("(prefers-reduced-motion: reduce)").matches) {
    return () => canvas.remove();
  }
  const kMaxPoints = 70;
  const kAreaPerPoint = 26000;
  const kLinkSq = 15000;
  let w = 0;
  let h = 0;
  let pts: Array<{ x: number; y: number; vx: number; vy: number }> = [];
  const resize = (): void => {
    const dpr = window.devicePixelRatio || 1;
    w = canvas.clientWidth;
    h = canvas.clientHeight;
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    const n = Math.min(kMaxPoints, Math.floor((w * h) / kAreaPerPoint));
    pts = Array.from({ length: n }, () => ({
      x: Math.random() * w,
      y: Math.random() * h,
      vx: (Math.random() - 0.5) * 0.4,
      vy: (Math.random() - 0.5) * 0.4,
    }));
  };
  resize();
  window.addEventListener("resize", resize);
  const color = getComputedStyle(canvas).color;
  let frame = 0;
  const step = (): void => {
    ctx.clearRect(0, 0, w, h);
    ctx.fillStyle = color;
    ctx.strokeStyle = color;
    for (const p of pts) {
      p.x += p.vx;
      p.y += p.vy;
      if (p.x < 0 || p.x > w) p.vx = -p.vx;
      if (p.y < 0 || p.y > h) p.vy = -p.vy;
      ctx.globalAlpha = 0.7;
      ctx.fillRect(p.x - 1, p.y - 1, 2, 2);
    }
    for (let i = 0; i < pts.length; i++) {
      const a = pts[i]!;
      for (let j = i + 1; j < pts.length; j++) {
        const b = pts[j]!;
        const d = (a.x - b.x) ** 2 + (a.y - b.y) ** 2;
        if (d >= kLinkSq) continue;
        ctx.globalAlpha = 0.35 * (1 - d / kLinkSq);
        ctx.beginPath();
        ctx.moveTo(a.x, a.y);
        ctx.lineTo(b.x, b.y);
        ctx.stroke();
      }
    }
    frame = requestAnimationFrame(step);
  };
  frame = requestAnimationFrame(step);
  return () => {
    cancelAnimationFrame(frame);
    window.removeEventListener("resize", resize);
    canvas.remove();
  };
}

export interface Boot {
  /** A real progress step. */
  progress(pct: number, label: string): void;
  /** Ends the splash; later calls do nothing. */
  finish(): void;
  /** Nothing will load: the splash stays and says why, in place of the bar. */
  refuse(text: string): void;
}

export function startBoot(onFinished: () => void): Boot {
  const splash = byId("boot");
  const stopParticles = particles(byId<HTMLCanvasElement>("boot-particles"));
  let own = 0;
  let done = false;
  const fallback = window.setInterval(() => {
    own = Math.min(kFallbackCap, own + 3 + Math.random() * 4);
    setBar(own, fallbackLabel(own));
  }, kFallbackMs);

  const finish = (): void => {
    if (done) return;
    done = true;
    window.clearInterval(fallback);
    window.clearTimeout(deadline);
    setBar(100, "就绪");
    window.setTimeout(() => {
      splash.classList.add("gone");
      stopParticles();
      window.setTimeout(() => splash.remove(), kRemoveMs);
      onFinished();
    }, kFadeDelayMs);
  };
  const deadline = window.setTimeout(finish, kDeadlineMs);
  byId("boot-skip").addEventListener("click", finish);
  return {
    progress(pct, label) {
      if (done) return;
      own = Math.max(0, Math.min(100, pct));
      setBar(own, label);
    },
    finish,
    refuse(text) {
      if (done) return;
      done = true;
      window.clearInterval(fallback);
      window.clearTimeout(deadline);
      stopParticles();
      splash.classList.add("refused");
      const line = splash.querySelector(".boot-line");
      if (line) line.textContent = text;
    },
  };
}
