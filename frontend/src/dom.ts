// Building DOM nodes. Text always goes in as text nodes: nothing from the
// server is ever parsed as HTML.

export type Child = Node | string | null | undefined | false;

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  className?: string | null,
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className) node.className = className;
  append(node, children);
  return node;
}

export function append(parent: Node, children: Child[]): void {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    parent.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
  }
}

const SVG_NS = 'http://www.w3.org/2000/svg';

export function svg<K extends keyof SVGElementTagNameMap>(
  tag: K,
  attrs: Record<string, string | number> = {},
  ...children: Child[]
): SVGElementTagNameMap[K] {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, String(value));
  append(node, children);
  return node;
}

/** Set a node's text only when it changes, so a once-a-second tick touches nothing it need not. */
export function setText(node: Node, value: string): void {
  if (node.textContent !== value) node.textContent = value;
}

/** A value for display: the text, or a dash when there is none. */
export function orDash(value: string | null | undefined): string {
  return value === null || value === undefined || value === '' ? '—' : value;
}

/** The texts that are not empty, joined: parts of a line (" · ") or class names (" "). */
export function joinPresent(parts: Array<string | null | undefined | false>, separator: string): string {
  return parts.filter((p) => p).join(separator);
}

/** An SVG coordinate or length, to a tenth of a unit. */
export function coord(v: number): string {
  return v.toFixed(1);
}
