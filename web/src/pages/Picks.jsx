export function PicksPage() {
  return <div class="page pad"><p class="muted">即将推出</p></div>;
}
