// A line chart drawn by uPlot (loaded with the page that uses it; its small style sheet is part
// of the main one, since lazily loaded chunks bring no CSS of their own).
import { useEffect, useRef } from 'preact/hooks';
import uPlot from 'uplot';

export function LineChart({ xs, series, height = 220 }) {
  const box = useRef(null);
  useEffect(() => {
    const el = box.current;
    if (!el || !xs.length) return undefined;
    const css = getComputedStyle(document.documentElement);
    const colours = [css.getPropertyValue('--accent').trim(), css.getPropertyValue('--muted').trim(), css.getPropertyValue('--up').trim()];
    const axis = { stroke: css.getPropertyValue('--muted').trim(), grid: { stroke: css.getPropertyValue('--border').trim(), width: 1 } };
    const plot = new uPlot({
      width: el.clientWidth || 600,
      height,
      series: [{}, ...series.map((s, i) => ({ label: s.label, stroke: colours[i % colours.length], width: 2 }))],
      axes: [axis, { ...axis, size: 70 }],
      legend: { show: true },
    }, [xs, ...series.map((s) => s.values)], el);
    const onResize = () => plot.setSize({ width: el.clientWidth, height });
    addEventListener('resize', onResize);
    return () => { removeEventListener('resize', onResize); plot.destroy(); };
  }, [xs, series, height]);
  return <div ref={box} class="chart" />;
}
