import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { spokenPosition } from '../player/follow';
import { SKIP_SECONDS, type PlayerView } from '../player/player';
import type { Segment } from '../timing/segments';
import { usePage } from './page';

export const WAVEFORM_LABEL = 'Audio position';
const HEIGHT = 40;

/** The peaks for the element's width, asked of the native side once per token and width. */
function usePeaks(token: string, width: number): number[] | null {
  const { deps } = usePage();
  const [peaks, setPeaks] = useState<{ key: string; peaks: number[] } | null>(null);
  const key = `${token}:${width}`;
  useEffect(() => {
    if (token === '' || width <= 0) return;
    let live = true;
    deps.native.mediaWaveform(token, width).then(
      (w) => live && setPeaks({ key, peaks: w.peaks }),
      () => live && setPeaks({ key, peaks: [] }),
    );
    return () => {
      live = false;
    };
  }, [deps, token, width, key]);
  return peaks?.key === key ? peaks.peaks : null;
}

function draw(canvas: HTMLCanvasElement, peaks: number[], segments: readonly Segment[], view: PlayerView): void {
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth;
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(HEIGHT * ratio);
  const g = canvas.getContext('2d');
  if (!g) return;
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, width, HEIGHT);
  const dark = document.documentElement.classList.contains('dark');
  const x = (t: number) => (view.duration > 0 ? (t / view.duration) * width : 0);
  // Segments as alternating bands with a tick at each start.
  segments.forEach((s, i) => {
    g.fillStyle = dark ? (i % 2 ? '#1e293b' : '#0f172a') : (i % 2 ? '#f1f5f9' : '#e2e8f0');
    g.fillRect(x(s.start), 0, Math.max(1, x(s.end) - x(s.start)), HEIGHT);
    g.fillStyle = dark ? '#64748b' : '#94a3b8';
    g.fillRect(x(s.start), 0, 1, 6);
  });
  if (view.loop) {
    g.fillStyle = 'rgba(234, 88, 12, 0.25)';
    g.fillRect(x(view.loop.start), 0, x(view.loop.end) - x(view.loop.start), HEIGHT);
  }
  const played = x(view.position);
  peaks.forEach((p, i) => {
    const px = (i / peaks.length) * width;
    const h = Math.max(1, p * (HEIGHT - 4));
    g.fillStyle = px < played ? '#ea580c' : dark ? '#94a3b8' : '#475569';
    g.fillRect(px, (HEIGHT - h) / 2, Math.max(1, width / peaks.length - 0.5), h);
  });
  g.fillStyle = dark ? '#f8fafc' : '#0f172a';
  g.fillRect(Math.min(width - 2, played), 0, 2, HEIGHT);
}

/** The whole file at a glance: click or drag to go there; the arrows, Home and End too. */
export function Waveform({ view, segments, onSeek }: {
  view: PlayerView; segments: readonly Segment[]; onSeek: (seconds: number) => void;
}) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [width, setWidth] = useState(0);
  const peaks = usePeaks(view.status === 'ready' ? view.token : '', width);

  useEffect(() => {
    const el = canvas.current;
    if (!el) return;
    const observer = new ResizeObserver(() => setWidth(Math.floor(el.clientWidth)));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    if (canvas.current) draw(canvas.current, peaks ?? [], segments, view);
  }, [peaks, segments, view, width]);

  const seekAt = (e: PointerEvent<HTMLCanvasElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    if (box.width <= 0 || view.duration <= 0) return;
    onSeek((Math.min(Math.max(0, e.clientX - box.left), box.width) / box.width) * view.duration);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    const to: Record<string, number> = {
      ArrowLeft: view.position - SKIP_SECONDS, ArrowRight: view.position + SKIP_SECONDS,
      ArrowDown: view.position - SKIP_SECONDS, ArrowUp: view.position + SKIP_SECONDS,
      PageDown: view.position - 60, PageUp: view.position + 60, Home: 0, End: view.duration,
    };
    if (!(e.key in to)) return;
    e.preventDefault();
    onSeek(to[e.key]);
  };
  const ready = view.status === 'ready';
  return (
    <canvas
      ref={canvas}
      role="slider"
      tabIndex={ready ? 0 : -1}
      aria-label={WAVEFORM_LABEL}
      aria-disabled={!ready}
      aria-valuemin={0}
      aria-valuemax={Math.round(view.duration)}
      aria-valuenow={Math.round(view.position)}
      aria-valuetext={`${spokenPosition(view.position)} of ${spokenPosition(view.duration)}`}
      data-testid="waveform"
      data-peaks={peaks?.length ?? 0}
      data-position={view.position.toFixed(3)}
      onKeyDown={onKeyDown}
      onPointerDown={(e) => {
        if (!ready) return;
        e.currentTarget.setPointerCapture(e.pointerId);
        seekAt(e);
      }}
      onPointerMove={(e) => {
        if (ready && e.currentTarget.hasPointerCapture(e.pointerId)) seekAt(e);
      }}
      style={{ height: HEIGHT }}
      className="min-w-0 flex-1 cursor-pointer rounded-md"
    />
  );
}
