// What a run does to labels already on a picture, said before the run. A run without the relabel
// box skips only the pictures the chosen classifier has judged itself: pictures the other
// classifier labelled are judged again and their model labels follow the new answer. Labels a
// person set are never touched by a run.
export type ClassifierKind = 'cloud' | 'local';

const NAMES: Record<ClassifierKind, string> = { cloud: '云端分类', local: '本地模型' };

function other(kind: ClassifierKind): ClassifierKind {
  return kind === 'cloud' ? 'local' : 'cloud';
}

export const MANUAL_KEPT = '人工设置的标签不会改变';

/** The line under the relabel box for the classifier the next run will use. */
export function relabelNote(relabel: boolean, kind: ClassifierKind): string {
  if (relabel) {
    return `勾选后：先清除图片上由模型给出的标签，再用${NAMES[kind]}重新分类；带有人工标签的图片不参与，${MANUAL_KEPT}。`;
  }
  const me = NAMES[kind];
  const them = NAMES[other(kind)];
  return (
    `未勾选：只跳过${me}已判断过的图片。${them}分类过的图片会由${me}重新判断，` +
    `${them}给出的标签以新结果为准，未被确认的会被移除；${MANUAL_KEPT}。`
  );
}

/** The question 全部重新分类 asks before it starts. */
export function reclassifyAllQuestion(kind: ClassifierKind): string {
  const me = NAMES[kind];
  const them = NAMES[other(kind)];
  return (
    `将用${me}重新判断素材库中${me}尚未判断过的图片。这些图片上由模型给出的标签` +
    `（包括${them}的结果）将以新结果为准，未被确认的会被移除；${MANUAL_KEPT}。`
  );
}
