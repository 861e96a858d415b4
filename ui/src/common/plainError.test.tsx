import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ErrorText } from './ErrorText';
import { plainError, plainStep } from './plainError';

describe('failure texts for people', () => {
  it('puts the back end texts people met plainly and keeps each behind 详情', () => {
    const cases: [string, string][] = [
      ['project canvas: prompt must not be empty', '提示词不能为空，请先填写。'],
      ['cloud: 创建 VANTREL 统一 Agent Run 失败（HTTP 500）', '云端服务暂时出错，请稍后重试。'],
      ['cloud: 读取运行失败（HTTP 401）', '云端拒绝了这次请求，请重新登录后重试。'],
      ['cloud: connection refused', '连接云端服务失败，请检查网络后重试。'],
      ['codex: 已取消', '已取消。'],
      ['name 需为 1–100 字', '名称需为 1–100 个字。'],
      [
        'media: /data/a.jpg: VipsJpeg: Not a JPEG file: starts with 0x89 0x50',
        '无法读取这个文件：它可能已损坏，或不是受支持的图片、视频格式。',
      ],
      ['io: No such file or directory (os error 2)', '找不到文件：它可能已被移动或删除。'],
      ['db: database is locked', '读写资料库失败，请稍后重试。'],
      ['codex: 登录已过期，请重新登录', '登录已过期，请重新登录'],
      // The cloud answered in words of its own: they say more than a guess about the network.
      ['cloud: 原视频任务状态尚无法确认；不会重新生成', '原视频任务状态尚无法确认；不会重新生成'],
      [
        '取回视频失败：cloud: 原视频任务状态尚无法确认；不会重新生成',
        '取回视频失败：原视频任务状态尚无法确认；不会重新生成',
      ],
      ['thread id must not be empty', '必填内容不能为空，请先填写。'],
      ['unexpected token at offset 3', '操作没有完成，请稍后重试。'],
      // A screen's words before the back end's text stay.
      ['保存失败：cloud: 创建 VANTREL 统一 Agent Run 失败（HTTP 502）', '保存失败：云端服务暂时出错，请稍后重试。'],
      ['生成失败：project canvas: prompt must not be empty', '生成失败：提示词不能为空，请先填写。'],
      ['快捷键无法注册：global shortcut: XGrabKey failed', '快捷键无法注册。'],
    ];
    for (const [raw, sentence] of cases) expect(plainError(raw), raw).toEqual({ sentence, raw });
  });

  it('shows sentences that already are for people as they are, with no 详情', () => {
    for (const text of [
      '请先安装本地分类模型',
      '已有本地分类或下载任务在运行',
      '本地模型包支持 Windows x64、macOS 13.3+（Intel / Apple Silicon）',
      '保存失败：标签需为 1–40 个字符，不能包含换行',
    ])
      expect(plainError(text), text).toEqual({ sentence: text, raw: null });
  });

  it('names a cloud step people can read and hides an event name', () => {
    expect(plainStep('result.ready')).toBe('结果已生成');
    expect(plainStep('tool.call_started')).toBeNull();
    expect(plainStep('画草图')).toBe('画草图');
  });

  it('opens the back end text under 详情', () => {
    render(<ErrorText text="读取失败：media: VipsJpeg: Not a JPEG file" />);
    expect(screen.getByTestId('plain-error').textContent).toMatch(/^读取失败：无法读取这个文件/);
    expect(screen.queryByTestId('error-raw')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '详情' }));
    expect(screen.getByTestId('error-raw').textContent).toBe('读取失败：media: VipsJpeg: Not a JPEG file');
  });
});
