// A QR code drawn from a text as SVG squares (no markup from the text ever reaches the page).
import { useMemo } from 'react';
import { encode } from 'uqr';

export function QrCode(props: { text: string; size?: number; testId?: string }) {
  const { cells, n } = useMemo(() => {
    const qr = encode(props.text, { border: 2 });
    const list: [number, number][] = [];
    qr.data.forEach((row, y) => row.forEach((dark, x) => dark && list.push([x, y])));
    return { cells: list, n: qr.size };
  }, [props.text]);
  const px = props.size ?? 184;
  return (
    <svg
      className="qr-code"
      data-testid={props.testId}
      width={px}
      height={px}
      viewBox={`0 0 ${n} ${n}`}
      shapeRendering="crispEdges"
      role="img"
      aria-label="微信登录二维码"
    >
      <rect width={n} height={n} fill="#fff" />
      <path d={cells.map(([x, y]) => `M${x} ${y}h1v1h-1z`).join('')} fill="#000" />
    </svg>
  );
}
