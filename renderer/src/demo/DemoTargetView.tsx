import { useLayoutEffect } from "react";
import { demoAtEndKey, demoMessages } from "./demoTarget";

function opensAtEnd(): boolean {
  return new URLSearchParams(window.location.search).get(demoAtEndKey) === "end";
}

function scrollToEnd(): void {
  window.scrollTo(0, document.documentElement.scrollHeight);
}

/** The sample conversation shown in the demo window. */
export function DemoTargetView() {
  // Before the first paint, and again once the fonts and the window's size have settled the
  // page's height.
  useLayoutEffect(() => {
    if (!opensAtEnd()) return;
    scrollToEnd();
    let settled = false;
    void document.fonts?.ready.then(() => {
      if (!settled) scrollToEnd();
    });
    const onResize = () => scrollToEnd();
    window.addEventListener("resize", onResize);
    const stop = window.setTimeout(() => {
      settled = true;
      window.removeEventListener("resize", onResize);
    }, 1500);
    return () => {
      settled = true;
      window.clearTimeout(stop);
      window.removeEventListener("resize", onResize);
    };
  }, []);
  return (
    <main className="demo-target">
      <header className="demo-header">
        <strong>BrindleMoss 示例对话</strong>
        <span>可滚动的 OCR 测试目标</span>
      </header>
      <section className="demo-messages">
        {demoMessages.map((message) => (
          <article className="demo-message" key={message.id}>
            <time>{message.time}</time>
            <h2>{message.sender}</h2>
            <p>{message.text}</p>
          </article>
        ))}
      </section>
    </main>
  );
}
