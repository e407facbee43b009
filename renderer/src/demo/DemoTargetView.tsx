import { demoMessages } from "./demoTarget";

/** The sample conversation shown in the demo window. */
export function DemoTargetView() {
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
